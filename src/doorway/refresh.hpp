// Self-refresh: when a newer build is installed over the program a doorway
// watches, the doorway stages a private copy, probes it, and replaces its
// own image by exec, keeping its pid, its pipes and its client's session.
// An attempt that cannot finish defers (with backoff), refuses that
// installed file, or adopts it when it is the build already running.
//
// Everything here runs on the doorway's main thread, between messages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "doorway/handoff.hpp"
#include "doorway/image_evidence.hpp"
#include "doorway/probe.hpp"
#include "doorway/serving_state.hpp"
#include "platform/fs.hpp"

namespace korvel {

inline constexpr double kRefreshFirstDelaySecs = 5;
inline constexpr double kRefreshMaxDelaySecs = 300;
// The largest handoff a probed build or a new image reads whole.
inline constexpr std::size_t kHandoffMaxBytes = std::size_t{64} << 20;

// What an attempt runs that tests replace.
struct RefreshHooks {
  std::function<double()> monotonic;  // seconds; the backoffs' clock
  // Replaces the image; returns only when that failed.
  std::function<std::error_code(const std::string& program, const std::vector<std::string>& argv)> exec;
  ProbeLimits probe{};
  // A larger handoff is not probed: the reader would get it cut short.
  std::size_t handoff_limit = kHandoffMaxBytes;
};
// The monotonic clock and the real exec.
RefreshHooks default_refresh_hooks();

// A pending retry of a deferred attempt.
struct RefreshDeferral {
  std::optional<FileIdentity> identity;  // none: the installed program was missing
  std::string reason;
  double retry_at = 0;  // monotonic seconds
  double delay = kRefreshFirstDelaySecs;
};

// The last refresh state recorded: the identity and "<state>:<reason>".
struct RefreshRecordKey {
  std::optional<FileIdentity> identity;
  std::string text;
  bool operator==(const RefreshRecordKey&) const = default;
};

// The refresh bookkeeping of one process image (a new image starts anew).
struct RefreshState {
  RefreshHooks hooks = default_refresh_hooks();
  std::optional<FileIdentity> running_identity{};  // the installed file the running image came from
  std::string running_build = "unknown";
  std::optional<FileIdentity> refused_identity{};  // not tried again while the file keeps it
  std::optional<RefreshDeferral> deferral{};
  std::optional<RefreshRecordKey> record_key{};
  std::uint32_t attempts = 0;         // how often record_key was recorded in a row
  std::uint32_t attempt_counter = 0;  // attempts that reached staging; names their directories
  ImageEvidence evidence{};
  // After a resume whose image record is owed: the registration and the
  // "resumed" event wait for the record.
  bool resume_owed = false;
  std::optional<HandoffBinding> resume_binding{};
  std::string resume_detail;  // "refresh N complete, carried M bytes"
};

// The identity of the file at path (links followed); nullopt when its
// status cannot be taken.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The registration a doorway asks for, from its serving and refresh state.
RegistrationRequest registration_request(const ServingState& server, const RefreshState& state);

// When an image record is owed and due: writes it (or backs off), and once
// written finishes an owed resume: registers under the handoff's binding
// and logs "resumed".
void retry_owed_image_record(RefreshState& state, ServingState& server);
// Writes back the image record in force before the mark; owed on failure.
void resume_running_image(RefreshState& state, const ImageRecord& record);
// At every upkeep: attempts when the installed file changed and no wait
// holds it back. Returns when nothing was to be done or the attempt failed;
// a successful attempt does not return.
void refresh_check(RefreshState& state, ServingState& server);
// Records a deferral: 5 s, or the last delay doubled (at most 300 s) when
// the reason is the same text.
void defer_refresh(RefreshState& state, ServingState& server, const std::string& reason,
                   const std::optional<FileIdentity>& identity);
// Logs the state when it differs from the last one recorded, else counts an
// attempt; sets and rewrites the registration's refresh info.
void record_refresh_state(RefreshState& state, ServingState& server,
                          const std::optional<FileIdentity>& identity, std::string_view word,
                          const std::string& reason);
// Appends a "refresh" line to log/doorway.jsonl under admission while the
// binding holds; nothing without a binding.
void log_refresh_event(const std::optional<HandoffBinding>& binding, std::string_view word,
                       std::string_view detail);

// Copies the open installed file into <dir>/korvel (dir made 0700; the
// file new, 0700, flushed to stable storage) through a SHA-256, 64 KiB at a
// time: the copy's build id, or why it could not be staged.
[[nodiscard]] std::expected<std::string, std::string> stage_program_copy(int installed,
                                                                         const std::filesystem::path& dir);
// Creates path (new, 0600), writes bytes, flushes them to stable storage and
// unlinks the name: the descriptor is the only way left to the data.
[[nodiscard]] std::expected<UniqueFd, std::string> write_handoff_file(const std::filesystem::path& path,
                                                                      std::string_view bytes);
// The decimal text of a descriptor number.
std::string fd_arg(int fd);
enum class NonBlocking { Off, On };
// Adds (on) or removes (off) non-blocking mode on descriptor 0; failures
// ignored.
void set_stdin_nonblocking(NonBlocking mode);

}  // namespace korvel
