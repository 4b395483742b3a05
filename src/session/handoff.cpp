#include "session/handoff.hpp"

namespace korvel {

Status hand_off_continuation(const SessionIdentity&, std::uint64_t) {
  return std::unexpected(CommandError::other("background sync is not available in this build yet"));
}

}  // namespace korvel
