// The registry of running doorways under the state home: each doorway's
// registration (doorways/<pid>.json: whom it serves, on which build) and its
// image record (lifecycle/images/<pid>.json: the image it runs, and whether
// it is about to exec another), both written mode 0600 and replaced
// atomically. The records and their codecs are doorway/registry_records.hpp.
//
// locks/doorways.lock serialises the sweep with registration, image-record
// writes and marks; admission (shared) is always taken before it. Records
// are removed only on positive evidence that their process is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "doorway/process_table.hpp"
#include "doorway/registry_records.hpp"
#include "foundation/error.hpp"
#include "foundation/lifecycle.hpp"

namespace korvel {

// The wording (instructions and tool descriptions) this build serves.
inline constexpr std::string_view CLIENT_WORDING_ID = build::kClientWordingId;

// What a doorway hands to registration.
struct RegistrationRequest {
  std::filesystem::path executable;
  std::string started;  // own start text; empty: the doorway does not register
  std::string build_id;
  std::optional<std::string> refreshed_from{};
  std::optional<std::string> client_wording{};
  std::uint32_t refresh_count = 0;
};

// A doorway's registration; dropping it removes the file.
class RegistrationHandle {
 public:
  RegistrationHandle(std::filesystem::path path, Registration record, LifecycleClaim binding);
  RegistrationHandle(RegistrationHandle&& other) noexcept;
  RegistrationHandle& operator=(RegistrationHandle&& other) noexcept;
  RegistrationHandle(const RegistrationHandle&) = delete;
  RegistrationHandle& operator=(const RegistrationHandle&) = delete;
  ~RegistrationHandle();

  const std::filesystem::path& path() const { return path_; }
  Registration& record() { return record_; }
  const Registration& record() const { return record_; }
  const LifecycleClaim& binding() const { return binding_; }

 private:
  std::filesystem::path path_;  // empty once moved from
  Registration record_;
  LifecycleClaim binding_;
};

// Lower-case ASCII letters, digits, "-", "." and "_" of the trimmed label
// (a space becomes "-"), at most 40; "unknown" when none is left.
std::string doorway_label_slug(std::string_view label);

// Writes the registration (0600, atomic).
Status write_registration(const std::filesystem::path& path, const Registration& record);
// Under the registry lock: sweep, then write <home>/doorways/<pid>.json;
// nullopt without a start text, without the lock, or when the write fails.
std::optional<RegistrationHandle> create_registration(const std::optional<std::string>& label,
                                                      const RegistrationRequest& request,
                                                      const LifecycleClaim& binding);
// Under admission, with a binding to the current lifecycle (minted on first
// use); nullopt on any refusal or failure.
std::optional<RegistrationHandle> register_doorway_anew(const std::optional<std::string>& label,
                                                        const RegistrationRequest& request);
// Under admission, with a binding that must still be the current lifecycle.
std::optional<RegistrationHandle> register_doorway_bound(const std::optional<std::string>& label,
                                                         const RegistrationRequest& request,
                                                         const LifecycleClaim& binding);
// Rewrites the handle's record under admission while its binding holds;
// writes nothing otherwise, and a failed write is ignored.
void rewrite_registration(const RegistrationHandle& handle);
// A registration still labelled "unknown" takes the slug of the client's
// name (unless that is "unknown" too), written under admission while its
// binding holds; refused: unchanged. A failed write keeps the label in memory.
void adopt_client_label(RegistrationHandle& handle, std::string_view client_name);
// Sets client_wording to this build's id and rewrites, unless it holds it.
void stamp_client_wording(RegistrationHandle& handle);
// Removes the registration file (errors ignored), no lock taken.
void unregister_doorway(std::optional<RegistrationHandle>& handle);

// This process's "running" record, stamped now.
ImageRecord own_image_record(const std::string& started, const std::string& build_id,
                             const std::optional<std::string>& previous_build, std::uint32_t refresh_count);
// Writes image_record_path(record.pid) (0600, atomic).
Status write_image_record(const ImageRecord& record);
// write_image_record under the registry lock.
Status write_own_image_record(const ImageRecord& record);
// Every readable record among the "json" entries of lifecycle/images.
std::vector<ImageRecord> read_image_records();
// Under the registry lock: marks the on-disk record (own's, written first
// when what is there belongs to another process) "transitioning" to
// target_build; gives the record as it was before the mark.
Result<ImageRecord> mark_image_transitioning(const ImageRecord& own, const std::string& target_build);

// Entries named "<x>.json" (not ".json", never the writer's temporaries).
std::vector<std::filesystem::path> json_files_in(const std::filesystem::path& dir);
// Entries that are directories, links followed.
std::vector<std::filesystem::path> list_subdirs(const std::filesystem::path& dir);
// Every entry of dir, whatever its name, that reads as a registration.
std::vector<Registration> collect_registrations(const std::filesystem::path& dir);

// Where a sweep looks.
struct RegistryDirs {
  std::filesystem::path doorways;
  std::filesystem::path images;
  std::filesystem::path staging;
};
using ProcessTableReader = std::function<std::optional<std::vector<ProcessEntry>>()>;
// Removes the registrations and image records whose doorway (pid, start
// text, doorway command) is not in the table, unreadable ones too, and the
// staging directories whose leading pid no process has. The table is read
// only when there is something to check; an unreadable one removes nothing.
// The caller holds the registry lock.
void sweep_registry(const RegistryDirs& dirs, const ProcessTableReader& read_table);
// sweep_registry of dir with the state home's images and staging, the table
// read through ps.
void sweep_doorway_registry(const std::filesystem::path& dir);

}  // namespace korvel
