// Per-session hook-sync records: <home>/hook-sync/<client>-<session id>.json
// with its lock file .<client>-<session id>.lock, and the empty marker
// pending/<client>-<session id> that a session owing a sync keeps so the
// due-spawn pass finds owed work without reading every record.
//
// Change a record only under its lock (trigger_lock.hpp): read it, change
// it in memory, write_trigger_state, release the lock. The transitions the
// rest of the program asks for are in trigger_transitions.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {

// Keys in written order; an absent key reads as its default.
struct TriggerState {
  double last_spawn_unix = 0;
  std::string last_outcome{};
  double outcome_unix = 0;
  double pending_unix = 0;
  std::string transcript_path{};
  double delayed_until_unix = 0;
  std::uint32_t retry_count = 0;
  double published_unix = 0;
  std::uint32_t reconcile_attempts = 0;
  double last_reconcile_unix = 0;
  double work_owed_unix = 0;

  bool operator==(const TriggerState&) const = default;
};

// A session as a record's file name gives it; check the names (SafeId)
// before they are used for a record.
struct TriggerSession {
  std::string client;
  std::string session_id;

  bool operator==(const TriggerSession&) const = default;
};

// A session's names once they passed the id check, fit for its files.
struct TriggerIds {
  SafeId client;
  SafeId session_id;
};
// nullopt when either name fails the id check.
std::optional<TriggerIds> trigger_ids(std::string_view client, std::string_view session_id);

// "busy" and "error" outcomes that park a session, and due-spawn resumptions.
inline constexpr std::uint32_t kRetryParkCount = 4;
inline constexpr std::uint32_t kReconcileParkCount = 3;
// A delayed claim blocks other claims until this long after its due time.
inline constexpr double kClaimLiveSecs = 120;

// The state home a hook-sync directory belongs to: the parent when the last
// component (trailing separators aside) is "hook-sync", else dir itself.
std::filesystem::path home_of_hook_sync_dir(const std::filesystem::path& dir);
// "claude-code-<id>" or "codex-<id>" (tried in that order); the id may be empty.
std::optional<TriggerSession> parse_trigger_file_name(std::string_view name);

// The session owes work that no child has been parked away from.
bool trigger_is_pending(const TriggerState& state);
// A delayed child's claim still blocks others at now.
bool claim_is_live(const TriggerState& state, double now);

// The record as written: pretty, keys in declared order, no final newline.
std::string encode_trigger_state(const TriggerState& state);
// Every key optional; a present key of the wrong type spoils the record.
[[nodiscard]] std::expected<TriggerState, std::string> parse_trigger_state(std::string_view text);

// The session's record; nullopt when missing, unreadable or unusable, which
// owes nothing (all defaults). Never repairs.
std::optional<TriggerState> read_trigger_state(const std::filesystem::path& dir, const SafeId& client,
                                               const SafeId& session_id);
// read_trigger_state on hook_sync_dir(), without lock or admission; all
// defaults for names that fail the id check.
TriggerState peek_trigger_state(std::string_view client, std::string_view session_id);
// Writes the record (0600) and keeps its marker by the pending rule: a
// pending record's marker is made first (its failure leaves the record
// unwritten); a record that is not pending is written first, then its
// marker removed (a failed removal is ignored). The caller holds the lock.
Status write_trigger_state(const std::filesystem::path& dir, const SafeId& client, const SafeId& session_id,
                           const TriggerState& state);
// Creates the session's marker (0600, pending/ 0777 less umask) if missing.
Status ensure_pending_marker(const std::filesystem::path& dir, const SafeId& client,
                             const SafeId& session_id);

// Once per directory (until pending/.indexed exists): a marker for every
// pending record. Stops at the first marker failure without noting itself done.
Status index_pending_markers(const std::filesystem::path& dir);
// index_pending_markers(hook_sync_dir()).
Status ensure_pending_index();
// The sessions with a record in dir, by file name in byte order; records
// whose name does not parse are left out, those whose names fail the id
// check are not. Empty when dir cannot be read.
std::vector<TriggerSession> list_trigger_states(const std::filesystem::path& dir);

}  // namespace korvel
