// Starting a session's next background child on its delayed-child claim:
// the foreground sync's continuation and a background child's next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// One delayed child to claim and start.
struct DelayedChild {
  std::string executable;
  std::uint64_t delay_secs = 0;
  bool continuation = false;
  double now = 0;  // claim time
  std::optional<std::string> lifecycle{};
};
// What came of it; neither started nor failed: another claim is live.
struct DelayedStart {
  bool started = false;
  std::optional<CommandError> spawn_error{};  // the claim was released
};
// Claims the session's delayed-child slot (due now + delay) and starts the
// child. The error is the claim's.
Result<DelayedStart> start_delayed_child(const SessionIdentity& identity, const DelayedChild& child);

// The program's own executable path as text; empty when it cannot be told.
std::string current_exe_string();

// Under admission: claims the slot and starts a --continuation child that
// begins after delay_secs. A live claim counts as handed off. Errors:
// refused admission, no lifecycle id, "cannot locate the korvel
// executable", "cannot spawn the continuation: {}".
Status hand_off_continuation(const SessionIdentity& identity, std::uint64_t delay_secs);

}  // namespace korvel
