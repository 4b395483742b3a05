// The claim a background sync child (`sync --background`) was started on,
// read from its command once and handed down whole: the lifecycle claim its
// work runs under and, for a child started on the session's delayed-child
// slot, that slot's due time.
#pragma once

#include <optional>

#include "command/commands.hpp"
#include "foundation/lifecycle.hpp"

namespace korvel {

struct ChildClaim {
  std::optional<LifecycleClaim> lifecycle{};  // --lifecycle with --claimed-at; none unless both are given
  std::optional<double> slot_due{};           // --claim-due: the delayed slot the child was started on
};

// The command's claim. A child without its lifecycle claim does no work.
ChildClaim child_claim(const cmd::Sync& command);

}  // namespace korvel
