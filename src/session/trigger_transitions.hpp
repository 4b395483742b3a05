// The changes the rest of the program makes to a session's hook-sync
// record. Each locks the record on hook_sync_dir(), reads it, writes it back
// unless said otherwise, and releases the lock; lock and write failures are
// returned unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/child_claim.hpp"
#include "foundation/error.hpp"
#include "session/trigger_lock.hpp"

namespace korvel {

// A child begins: last_spawn_unix = started_at, and the delayed slot it
// was started on (within 0.001 s of its due time) cleared. Bound to its
// lifecycle claim when it has one.
Status mark_background_started(const SafeId& client, const SafeId& session_id, const ChildClaim& claim,
                               double started_at);
// The delay of the child a join starts for its first sync.
inline constexpr std::uint64_t kJoinChildDelaySecs = 1;
// After join or leave at now: "joined" now, pending_unix and transcript_path
// kept, and a live delayed claim due within kJoinChildDelaySecs whose child
// was spawned (with its last_spawn_unix): that child has not begun and will
// sync the new membership, so a second quick join starts no other. A claim
// whose claimer died before spawning is dropped, so the next join starts
// the child. Every other key 0. Failures are dropped.
void record_membership_change(const SafeId& client, const SafeId& session_id, double now);
// Takes the session's one delayed-child claim, due at now + delay_secs;
// nullopt (nothing written) while another claim is live.
Result<std::optional<double>> claim_delayed_child(const SafeId& client, const SafeId& session_id,
                                                  std::uint64_t delay_secs, double now);
// The child of the delayed claim due at due was spawned at spawned_at
// (last_spawn_unix), while that claim still stands.
Status record_delayed_spawn(const SafeId& client, const SafeId& session_id, double due, double spawned_at);
// The session owes a sync since at, for this transcript.
Status record_sync_obligation(const SafeId& client, const SafeId& session_id,
                              std::string_view transcript_path, double at);

// Which start a failed spawn undoes.
enum class ClaimKind {
  Immediate,  // last_spawn_unix was set to spawn_time
  Delayed,    // delayed_until_unix was set to due_time
};
// Clears only the value this starter wrote (an equal last_spawn_unix, or a
// delayed_until_unix within 0.001 s of due_time); anything else stays.
Status release_child_claim(const SafeId& client, const SafeId& session_id, ClaimKind kind, double spawn_time,
                           double due_time);

// What a background run leaves owed to a later run.
enum class OwedWork { Clear, Set, Keep };

// One background run's outcome.
struct BackgroundOutcome {
  std::string word;           // "synced", "progress", "error", "busy", "blocked", "no_channels", ...
  double started_at = 0;      // when the child began
  double now = 0;             // when the outcome is recorded
  double run_started_at = 0;  // when its tick began
  bool published = false;     // the run published the session
  std::optional<WorkClaim> claim{};
  OwedWork owed = OwedWork::Keep;
};
// Records the outcome (bound to its claim); false, with nothing written,
// for "no_channels" over a "joined" recorded since the child started.
Result<bool> record_background_outcome(const SafeId& client, const SafeId& session_id,
                                       const BackgroundOutcome& outcome);

}  // namespace korvel
