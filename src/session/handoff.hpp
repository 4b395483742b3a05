// Handing what a foreground sync left over to a detached background
// continuation.
#pragma once

#include <cstdint>

#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Claims the session's delayed-child slot and starts a continuation child
// that begins after delay_secs. Until background syncs run in this build,
// fails with "background sync is not available in this build yet".
Status hand_off_continuation(const SessionIdentity& identity, std::uint64_t delay_secs);

}  // namespace korvel
