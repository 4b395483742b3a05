// `korvel hook-sync <CLIENT> [--min-interval-secs S]`: the turn-end hook.
// Records that the event's session owes a sync and starts a detached
// background child for it, at once or delayed so that one session's
// children start no more often than a floor; then resumes other sessions'
// owed work. Silent, and always exit 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "session/trigger_state.hpp"

namespace korvel {
namespace hooks {

// A "no_channels" outcome younger than this keeps turn-end events away.
inline constexpr double kNoChannelsCacheSecs = 900;

// The floor between two children of a session: the option when given, else
// 0 s for SessionEnd and StopFailure, 60 s for PostToolUse, 30 s otherwise.
double turn_end_floor(const std::optional<std::string>& event_name, std::optional<double> min_interval);

// What a turn-end event starts.
struct TurnEndStart {
  bool start = false;  // a child is due
  std::uint64_t delay_secs = 0;
  std::optional<double> claim_due{};  // set for a delayed child
};
// Applies one turn-end event at now to the record: owed since now for
// transcript, then a start at once, a delayed claim, or nothing while a
// delayed child is already claimed.
TurnEndStart apply_turn_end(TriggerState& state, const std::string& transcript, double now, double floor);

}  // namespace hooks

// Reads the event on standard input and handles it; always succeeds.
Status cmd_hook_sync(const cmd::HookSync& command);

}  // namespace korvel
