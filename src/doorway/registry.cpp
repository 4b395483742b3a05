/*
 * Keeps the on-disk registry of running doorways: one registration file and one image record per
 * doorway, both named by pid, plus a sweep that deletes the entries whose process is gone.
 * Registration first passes admission and the lifecycle binding check. create_registration then
 * sweeps and writes while holding locks/doorways.lock, and the RegistrationHandle it returns owns
 * the file and deletes it when destroyed or move-assigned over. Image-record writes and the
 * transitioning mark take the same lock, so they cannot interleave with a sweep. The sweep judges
 * every record against a single process-table snapshot.
 */
#include "doorway/registry.hpp"

#include <unistd.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/tree_remove.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// Length cap for a slug in bytes. doorway_label_slug stops as soon as the slug reaches it, so a
// long label keeps only its first 40 kept characters.
constexpr std::size_t kMaxSlug = 40;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Gives the state home as text for an image record. It uses the canonical form when that resolves
// and otherwise the path exactly as korvel_home gave it, so a missing home still yields a value.
// Either way the text is passed through utf8::sanitize.
std::string canonical_home_text() {
  const auto home = korvel_home();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(home, ec);
  return utf8::sanitize((ec ? home : canonical).string());
}

// Takes the exclusive registry lock. Callers keep the returned descriptor in a local across the
// steps they serialise. The error gains context before being passed on.
Result<UniqueFd> lock_registry() {
  auto lock = lock_file_exclusive(doorways_lock_path());
  if (!lock) return std::unexpected(with_context(lock.error(), "cannot lock the evidence"));
  return std::move(*lock);
}

// Deletes path and ignores any error. A file that is already gone, or cannot be removed, is left
// as it is without a report.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The number a staging directory's name starts with, up to the first "-".
std::optional<std::uint32_t> staging_owner(const std::filesystem::path& dir) {
  const std::string name = dir.filename().string();
  if (!utf8::valid(name)) return std::nullopt;
  // With no "-" in the name, npos makes substr take the whole name. A single leading "+" is
  // dropped because from_chars does not accept it. For example, "1234-ab" and "+1234-ab" both give
  // 1234.
  std::string_view first = std::string_view(name).substr(0, name.find('-'));
  if (first.starts_with('+')) first.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // An empty leading part, trailing non-digits such as "12x", or a value above the uint32 range
  // (from_chars reports out of range) all give nullopt.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return pid;
}

// Returns true only when one row has the pid, the exact recorded start text and a doorway command.
// A reused pid with a different start, or a pid now running another program, counts as gone.
bool live_doorway(const std::vector<ProcessEntry>& rows, std::uint32_t pid, const std::string& started) {
  for (const ProcessEntry& row : rows)
    if (row.pid == pid && row.lstart == started && is_doorway_command(row.command)) return true;
  return false;
}

// Record is the parsed type and read is its reader. A file that fails to parse, or whose pid and
// start pair has no live doorway row, is deleted.
template <typename Record, typename Read>
void sweep_records(const std::vector<std::filesystem::path>& files, const std::vector<ProcessEntry>& rows,
                   Read read) {
  for (const auto& file : files) {
    std::optional<Record> record = read(file);
    if (!record || !live_doorway(rows, record->pid, record->started)) remove_quietly(file);
  }
}

}  // namespace

RegistrationHandle::RegistrationHandle(std::filesystem::path path, Registration record,
                                       LifecycleClaim binding)
    : path_(std::move(path)), record_(std::move(record)), binding_(std::move(binding)) {}

// Exchanging leaves other's path empty. That empty path is what stops the moved-from handle's
// destructor from deleting the file this handle now owns.
RegistrationHandle::RegistrationHandle(RegistrationHandle&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      record_(std::move(other.record_)),
      binding_(std::move(other.binding_)) {}

RegistrationHandle& RegistrationHandle::operator=(RegistrationHandle&& other) noexcept {
  if (this != &other) {
    // The file this handle held is deleted before it takes other's, because this handle is that
    // file's only owner. The self-assignment check keeps a handle from deleting its own file.
    if (!path_.empty()) remove_quietly(path_);
    path_ = std::exchange(other.path_, {});
    record_ = std::move(other.record_);
    binding_ = std::move(other.binding_);
  }
  return *this;
}

// Removes the file without taking the registry lock. A moved-from handle has an empty path and
// removes nothing.
RegistrationHandle::~RegistrationHandle() {
  if (!path_.empty()) remove_quietly(path_);
}

std::string doorway_label_slug(std::string_view label) {
  std::string slug;
  // Worked example: "  My Tool 2! " is trimmed, lower-cased to "my tool 2!", and its space becomes
  // "-". Then "!" is dropped, giving "my-tool-2". Tabs and non-ASCII bytes never match a kept
  // range, so they are dropped too.
  for (char c : trim_white_space(label)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '-';
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!kept) continue;
    slug += c;
    if (slug.size() == kMaxSlug) break;
  }
  // A label made only of dropped characters becomes "unknown". adopt_client_label treats that same
  // value as "not yet labelled".
  return slug.empty() ? "unknown" : slug;
}

Status write_registration(const std::filesystem::path& path, const Registration& record) {
  return write_file_atomic(path, encode_registration(record), 0600);
}

std::optional<RegistrationHandle> create_registration(const std::optional<std::string>& label,
                                                      const RegistrationRequest& request,
                                                      const LifecycleClaim& binding) {
  // An empty start text is refused before any lock or write, so this nullopt costs no I/O.
  if (request.started.empty()) return std::nullopt;
  Registration r;
  r.pid = own_pid();
  r.started = request.started;
  r.build_id = request.build_id;
  // An absent label is recorded as "unknown", the same value an all-dropped label gives.
  r.label = label ? doorway_label_slug(*label) : "unknown";
  r.version = build::kVersion;
  r.executable = utf8::sanitize(request.executable.string());
  r.registered_unix = now_unix();
  r.refresh_count = request.refresh_count;
  r.refreshed_from = request.refreshed_from;
  r.client_wording = request.client_wording;

  // The sweep and the write happen under one hold of the lock, which stays in scope until return.
  // A concurrent sweep therefore never judges this file while it is being written.
  auto lock = lock_registry();
  if (!lock) return std::nullopt;
  sweep_doorway_registry(doorways_dir());
  // There is one file per pid. Anything still at this path is replaced by the atomic write.
  auto path = registration_path(r.pid);
  if (!write_registration(path, r)) {
    // After a failed write, whatever is at the path is removed. That way no file names this pid
    // when nullopt is returned.
    remove_quietly(path);
    return std::nullopt;
  }
  return RegistrationHandle(std::move(path), std::move(r), binding);
}

std::optional<RegistrationHandle> register_doorway_anew(const std::optional<std::string>& label,
                                                        const RegistrationRequest& request) {
  // The admission value lives until return, so the whole registration happens inside it. Without
  // admission, or without a current lifecycle id, nothing is written.
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return std::nullopt;
  auto lifecycle = current_lifecycle_id();
  if (!lifecycle) return std::nullopt;
  return create_registration(label, request, LifecycleClaim{lifecycle->id, now_unix()});
}

std::optional<RegistrationHandle> register_doorway_bound(const std::optional<std::string>& label,
                                                         const RegistrationRequest& request,
                                                         const LifecycleClaim& binding) {
  auto admission = enter_admission_in(korvel_home());
  // The caller's claim must still name the current lifecycle. A stale claim is refused before the
  // registry lock is taken.
  if (!admission || !check_lifecycle_binding(binding.lifecycle_id)) return std::nullopt;
  return create_registration(label, request, binding);
}

void rewrite_registration(const RegistrationHandle& handle) {
  // This is the same gate as register_doorway_bound. Once the lifecycle has moved on, the file
  // stays as last written.
  auto admission = enter_admission_in(korvel_home());
  if (!admission || !check_lifecycle_binding(handle.binding().lifecycle_id)) return;
  // A failed rewrite leaves the previous file whole: the registration still
  // names this doorway, with its older label or wording, until the next one.
  (void)write_registration(handle.path(), handle.record());
}

void adopt_client_label(RegistrationHandle& handle, std::string_view client_name) {
  // Only a label still at "unknown" is replaced, so the first adopted name stays. For example, a
  // client name "Editor 3" becomes "editor-3".
  if (handle.record().label != "unknown") return;
  std::string slug = doorway_label_slug(client_name);
  if (slug == "unknown") return;
  auto admission = enter_admission_in(korvel_home());
  if (!admission || !check_lifecycle_binding(handle.binding().lifecycle_id)) return;
  // The label in memory changes only after admission and binding pass. A refused call therefore
  // leaves both memory and file unchanged.
  handle.record().label = std::move(slug);
  // As in rewrite_registration: the file says "unknown" until a later
  // rewrite carries the label kept in memory.
  (void)write_registration(handle.path(), handle.record());
}

void stamp_client_wording(RegistrationHandle& handle) {
  // When the wording is already stamped, there is no rewrite. Otherwise the copy in memory changes
  // even if rewrite_registration then refuses, and a later rewrite carries it to the file.
  if (handle.record().client_wording == CLIENT_WORDING_ID) return;
  handle.record().client_wording = std::string(CLIENT_WORDING_ID);
  rewrite_registration(handle);
}

// Resetting the optional runs the handle's destructor, and that is what deletes the file.
void unregister_doorway(std::optional<RegistrationHandle>& handle) { handle.reset(); }

ImageRecord own_image_record(const std::string& started, const std::string& build_id,
                             const std::optional<std::string>& previous_build, std::uint32_t refresh_count) {
  ImageRecord r;
  r.pid = own_pid();
  r.started = started;
  r.home = canonical_home_text();
  r.build_id = build_id;
  r.version = build::kVersion;
  r.previous_build = previous_build;
  r.refresh_count = refresh_count;
  // A fresh record is "running" with target_build absent. mark_image_transitioning fills both
  // fields later.
  r.state = "running";
  r.at = now_unix();
  return r;
}

Status write_image_record(const ImageRecord& record) {
  return write_file_atomic(image_record_path(record.pid), encode_image_record(record), 0600);
}

Status write_own_image_record(const ImageRecord& record) {
  auto lock = lock_registry();
  if (!lock) return std::unexpected(lock.error());
  return write_image_record(record);
}

std::vector<ImageRecord> read_image_records() {
  std::vector<ImageRecord> records;
  // A record that cannot be read tells nothing about its image; the sweep
  // removes it.
  for (const auto& file : json_files_in(images_dir()))
    if (auto record = read_image_record(file)) records.push_back(std::move(*record));
  return records;
}

Result<ImageRecord> mark_image_transitioning(const ImageRecord& own, const std::string& target_build) {
  auto lock = lock_registry();
  if (!lock) return std::unexpected(lock.error());
  ImageRecord base = own;
  auto on_disk = read_image_record(image_record_path(own.pid));
  // The on-disk record is used as the base only when it is this very process's, with both pid and
  // start text matching, so fields already there are kept. Otherwise own is written first, so the
  // file belongs to this process before it is marked.
  if (on_disk && on_disk->pid == own.pid && on_disk->started == own.started) {
    base = std::move(*on_disk);
  } else if (auto written = write_image_record(own); !written) {
    return std::unexpected(written.error());
  }
  ImageRecord marked = base;
  marked.state = "transitioning";
  marked.target_build = target_build;
  marked.at = now_unix();
  // If this second write fails, the file still holds the unmarked base.
  if (auto written = write_image_record(marked); !written) return std::unexpected(written.error());
  // The record is returned as it was before the mark, not the marked copy.
  return base;
}

std::vector<std::filesystem::path> json_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing or unreadable dir gives an empty list. An iteration error stops the walk and keeps
  // what was already collected.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  return files;
}

std::vector<std::filesystem::path> list_subdirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // An entry whose type cannot be read reports false, so it is skipped rather than counted.
    if (std::filesystem::is_directory(it->path(), type_ec)) dirs.push_back(it->path());
  }
  return dirs;
}

std::vector<Registration> collect_registrations(const std::filesystem::path& dir) {
  std::vector<Registration> registrations;
  std::error_code ec;
  // Unlike json_files_in, this reads every entry whatever its name. Entries that do not parse are
  // skipped.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto r = read_registration(it->path())) registrations.push_back(std::move(*r));
  return registrations;
}

void sweep_registry(const RegistryDirs& dirs, const ProcessTableReader& read_table) {
  const auto registrations = json_files_in(dirs.doorways);
  const auto images = json_files_in(dirs.images);
  const auto staging = list_subdirs(dirs.staging);
  // With nothing to judge, the function returns before the process table is read at all.
  if (registrations.empty() && images.empty() && staging.empty()) return;
  const auto rows = read_table();
  // A failed read removes nothing, because absence from a table that was never read shows nothing
  // about a process.
  if (!rows) return;
  sweep_records<Registration>(registrations, *rows, read_registration);
  sweep_records<ImageRecord>(images, *rows, read_image_record);
  for (const auto& dir : staging) {
    auto owner = staging_owner(dir);
    bool running = false;
    // A staging directory stays while any process, doorway or not, has its leading pid; start
    // times are not compared. A name with no leading number has no owner, so it is removed.
    if (owner)
      for (const ProcessEntry& row : *rows) running = running || row.pid == *owner;
    if (!running) remove_tree_nofollow(dir);
  }
}

void sweep_doorway_registry(const std::filesystem::path& dir) {
  sweep_registry({dir, images_dir(), lifecycle_staging_dir()}, [] { return list_processes(); });
}

}  // namespace korvel
