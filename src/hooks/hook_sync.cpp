/*
 * Handles a turn-end hook event from `claude-code` or `codex` by updating that session's trigger
 * record under its lock. `apply_turn_end` decides from the record whether a background sync starts
 * now, starts after a delay, or waits. The record is written before any child is spawned, and a
 * failed spawn releases the claim it had taken. The run then starts other sessions' syncs that
 * have come due, excluding this one. Everything runs inside the admission held for the whole of
 * `handle`, and every failure ends quietly.
 */
#include "hooks/hook_sync.hpp"

#include <unistd.h>

#include <cmath>

#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "hooks/event.hpp"
#include "session/background.hpp"
#include "session/hook_sync_pass.hpp"
#include "session/trigger_lock.hpp"
#include "session/trigger_transitions.hpp"

namespace korvel {
namespace hooks {

// An explicit minimum interval always wins. Otherwise `SessionEnd` and `StopFailure` use 0 so they
// always start at once, `PostToolUse` uses 60 seconds, and any other or absent name uses 30.
double turn_end_floor(const std::optional<std::string>& event_name, std::optional<double> min_interval) {
  if (min_interval) return *min_interval;
  if (event_name == "SessionEnd" || event_name == "StopFailure") return 0;
  if (event_name == "PostToolUse") return 60;
  return 30;
}

// For example, with last_spawn_unix 100, now 110 and floor 30, the elapsed 10 is below the floor.
// With no live claim, delay = ceil(20) + 1 = 21, so delayed_until_unix becomes 131. A live claim
// returns start false, but pending_unix and the transcript are still recorded.
TurnEndStart apply_turn_end(TriggerState& s, const std::string& transcript, double now, double floor) {
  s.pending_unix = now;
  s.transcript_path = transcript;
  const double elapsed = now - s.last_spawn_unix;
  // A record that has never spawned (last_spawn_unix 0) starts at once, whatever the floor.
  if (s.last_spawn_unix <= 0 || elapsed >= floor) {
    s.last_spawn_unix = now;
    s.retry_count = 0;
    s.reconcile_attempts = 0;
    // A delayed time left over from a claim that is no longer live is cleared, so it does not hold
    // back this start.
    if (!claim_is_live(s, now)) s.delayed_until_unix = 0;
    return {.start = true};
  }
  s.reconcile_attempts = 0;
  if (claim_is_live(s, now)) return {};
  // `std::max` keeps a negative gap from producing a negative delay, so the shortest delay is 1
  // second.
  const std::uint64_t delay = ceil_secs(std::max(floor - elapsed, 0.0)) + 1;
  s.delayed_until_unix = now + static_cast<double>(delay);
  return {.start = true, .delay_secs = delay, .claim_due = s.delayed_until_unix};
}

namespace {

// None when the event is not an object or the name is not a string, which gives `turn_end_floor`
// its 30-second default.
std::optional<std::string> event_name(const Json& event) {
  const Json* name = event.is_object() ? json::find(event, "hook_event_name") : nullptr;
  if (name && name->is_string()) return name->get<std::string>();
  return std::nullopt;
}

struct Handled {
  HookEvent event;
  HookIdentity identity;
  TriggerIds ids;
};

void handle(const Handled& in, const cmd::HookSync& command) {
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  auto lifecycle = current_lifecycle_id();
  if (!lifecycle) return;
  const double now = now_unix();
  const StatePath dir = hook_sync_dir();

  // This run's claim is (the lifecycle id, now), read under the admission
  // held to the end: it is bound, and the record's lock is all it needs.
  std::optional<TurnEndStart> due;
  if (auto lock = lock_trigger_record(dir, in.ids.client, in.ids.session_id)) {
    TriggerState s = read_trigger_state(dir, in.ids.client, in.ids.session_id).value_or(TriggerState{});
    // While a recent `no_channels` outcome is still within `kNoChannelsCacheSecs`, the record is
    // neither changed nor written, and nothing is started.
    if (!(s.last_outcome == "no_channels" && now - s.outcome_unix < kNoChannelsCacheSecs)) {
      const double floor = turn_end_floor(event_name(in.event.event), command.min_interval_secs);
      TurnEndStart start = apply_turn_end(s, in.identity.transcript_path, now, floor);
      // A child is started only if its claim was written, so no spawn goes unrecorded.
      if (write_trigger_state(dir, in.ids.client, in.ids.session_id, s) && start.start) due = start;
    }
  }
  if (due) {
    Status started = spawn_background_sync(BackgroundChild{.executable = in.event.exe_path,
                                                           .client = in.ids.client.str(),
                                                           .session_id = in.ids.session_id.str(),
                                                           .session_file = in.identity.transcript_path,
                                                           .delay_secs = due->delay_secs,
                                                           .claim_due = due->claim_due,
                                                           .continuation = false,
                                                           .claimed_at = now,
                                                           .lifecycle = lifecycle->id});
    if (!started)  // unreleased, the claim only holds back the next child for its interval
      (void)release_child_claim(in.ids.client, in.ids.session_id,
                                due->claim_due ? ClaimKind::Delayed : ClaimKind::Immediate, now,
                                due->claim_due.value_or(0));
  }
  // Runs even when this session started nothing. Its default of 30 seconds matches
  // `turn_end_floor`'s default.
  spawn_due_background_syncs(
      DueSpawn{.executable = in.event.exe_path,
               .excluded = TriggerSession{in.ids.client.str(), in.ids.session_id.str()},
               .as_continuation = false,
               .now = now,
               .min_interval = command.min_interval_secs.value_or(30)});
}

}  // namespace
}  // namespace hooks

Status cmd_hook_sync(const cmd::HookSync& command) {
  // Other targets succeed silently, as do the failed reads and lookups below, so the hook never
  // reports an error.
  if (command.target != "claude-code" && command.target != "codex") return {};
  auto event = hooks::read_hook_event(STDIN_FILENO);
  if (!event) return {};
  auto identity = hooks::read_hook_identity(event->event);
  if (!identity || event->exe_path.empty()) return {};
  auto ids = trigger_ids(command.target, identity->session_id);
  if (!ids) return {};
  hooks::handle(hooks::Handled{*std::move(event), *std::move(identity), *std::move(ids)}, command);
  return {};
}

}  // namespace korvel
