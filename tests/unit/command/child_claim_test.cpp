/*
 * Tests that child_claim passes the sync command's claim due time through as the slot due time. It
 * also checks that a lifecycle claim is built only when both the lifecycle id and the claim time
 * are given.
 */
#include "command/child_claim.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ChildClaim, TheLifecycleClaimNeedsBothItsOptions) {
  struct Case {
    std::optional<std::string> lifecycle;
    std::optional<double> claimed_at;
    std::optional<double> claim_due;
    bool has_lifecycle;
  } cases[] = {
      {"L1", 1000.25, std::nullopt, true},         {"L1", 1000.25, 1030.5, true},
      {"L1", std::nullopt, 1030.5, false},         {std::nullopt, 1000.25, std::nullopt, false},
      {std::nullopt, std::nullopt, 1030.5, false},
  };
  // A claim due time alone never yields a lifecycle, as the third and fifth cases show.
  for (const Case& c : cases) {
    const ChildClaim claim = child_claim(cmd::Sync{
        .background = true, .claim_due = c.claim_due, .claimed_at = c.claimed_at, .lifecycle = c.lifecycle});
    EXPECT_EQ(claim.slot_due, c.claim_due);
    ASSERT_EQ(claim.lifecycle.has_value(), c.has_lifecycle);
    if (claim.lifecycle) {
      EXPECT_EQ(claim.lifecycle->lifecycle_id, *c.lifecycle);
      EXPECT_EQ(claim.lifecycle->claimed_at, *c.claimed_at);
    }
  }
}

}  // namespace
}  // namespace korvel
