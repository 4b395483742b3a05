/*
 * Starts a session's next background sync child on its delayed-child claim. start_delayed_child
 * claims the slot, spawns the child carrying the claim's due time, and releases the claim if the
 * spawn fails. hand_off_continuation wraps it under admission with the current lifecycle id for a
 * --continuation child, and turns a spawn failure into an error.
 */
#include "session/handoff.hpp"

#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"
#include "session/background.hpp"
#include "session/trigger_state.hpp"
#include "session/trigger_transitions.hpp"
#include "util/utf8.hpp"

namespace korvel {

Result<DelayedStart> start_delayed_child(const SessionIdentity& identity, const DelayedChild& child) {
  auto ids = trigger_ids(identity.client, identity.session_id);
  if (!ids) return std::unexpected(CommandError::other("invalid session identity"));
  auto claimed = claim_delayed_child(ids->client, ids->session_id, child.delay_secs, child.now);
  if (!claimed) return std::unexpected(claimed.error());
  // A claim already live for this session is reported as neither started nor failed;
  // hand_off_continuation treats that as handed off.
  if (!*claimed) return DelayedStart{};
  // The due time goes to the child as claim_due and is passed again when releasing the claim after
  // a failed spawn.
  const double due = **claimed;
  Status started =
      spawn_background_sync(BackgroundChild{.executable = child.executable,
                                            .client = identity.client,
                                            .session_id = identity.session_id,
                                            .session_file = utf8::sanitize(identity.session_file.string()),
                                            .delay_secs = child.delay_secs,
                                            .claim_due = due,
                                            .continuation = child.continuation,
                                            .claimed_at = child.now,
                                            .lifecycle = child.lifecycle});
  if (!started) {
    // Unreleased, the claim only holds back the next child until it lapses.
    (void)release_child_claim(ids->client, ids->session_id, ClaimKind::Delayed, child.now, due);
    // A spawn failure comes back as a successful result carrying spawn_error, so callers can tell
    // it apart from a failed claim.
    return DelayedStart{.spawn_error = started.error()};
  }
  return DelayedStart{.started = true};
}

std::string current_exe_string() {
  auto exe = current_executable_path();
  return exe ? utf8::sanitize(exe->string()) : std::string();
}

Status hand_off_continuation(const SessionIdentity& identity, std::uint64_t delay_secs) {
  // The admission handle is held until return, so the claim and the spawn both happen inside it.
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return std::unexpected(admission.error());
  auto lifecycle = current_lifecycle_id();
  // Unlike the join hand-off, a missing lifecycle id fails the continuation.
  if (!lifecycle) return std::unexpected(lifecycle.error());
  const double now = now_unix();
  std::string executable = current_exe_string();
  if (executable.empty()) return std::unexpected(CommandError::other("cannot locate the korvel executable"));
  auto started = start_delayed_child(identity, DelayedChild{.executable = std::move(executable),
                                                            .delay_secs = delay_secs,
                                                            .continuation = true,
                                                            .now = now,
                                                            .lifecycle = lifecycle->id});
  if (!started) return std::unexpected(started.error());
  if (started->spawn_error)
    return std::unexpected(
        CommandError::other("cannot spawn the continuation: " + started->spawn_error->text()));
  return {};
}

}  // namespace korvel
