/*
 * Copies a sync command's claim options into a ChildClaim: slot_due always, the lifecycle claim
 * only when both --lifecycle and --claimed-at are set.
 */
#include "command/child_claim.hpp"

namespace korvel {

ChildClaim child_claim(const cmd::Sync& command) {
  ChildClaim claim{.slot_due = command.claim_due};
  if (command.lifecycle && command.claimed_at)
    claim.lifecycle = LifecycleClaim{*command.lifecycle, *command.claimed_at};
  return claim;
}

}  // namespace korvel
