/*
 * Tests turn-end timing. turn_end_floor picks the minimum number of seconds between spawns from
 * the event name unless an explicit option overrides it. apply_turn_end then updates a
 * TriggerState and reports whether to start at once, start after a delay, or wait for an existing
 * delayed claim.
 */
#include "hooks/hook_sync.hpp"

#include <gtest/gtest.h>

namespace korvel::hooks {
namespace {

TEST(TurnEndFloor, ByEventUnlessTheOptionSaysOtherwise) {
  struct Case {
    // Stop and a missing name give 30, SessionEnd and StopFailure give 0, and PostToolUse gives
    // 60; a given option always wins, even 0.
    std::optional<std::string> name;
    std::optional<double> option;
    double floor;
  } cases[] = {
      {"Stop", std::nullopt, 30},
      {std::nullopt, std::nullopt, 30},
      {"SessionEnd", std::nullopt, 0},
      {"StopFailure", std::nullopt, 0},
      {"PostToolUse", std::nullopt, 60},
      {"SessionEnd", 12.5, 12.5},
      {"Stop", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_end_floor(c.name, c.option), c.floor) << c.name.value_or("-");
}

TEST(TurnEnd, StartsAtOnceDelaysOrWaitsForTheLiveClaim) {
  const double now = 10000;
  struct Case {
    const char* name;
    double last_spawn, delayed_until, floor;
    bool start;
    std::uint64_t delay;
    double delayed_after;
  } cases[] = {
      {"never started", 0, 0, 30, true, 0, 0},
      {"100 s ago", now - 100, 0, 30, true, 0, 0},
      {"12.4 s ago", now - 12.4, 0, 30, true, 19, now + 19},
      {"59 s ago, PostToolUse", now - 59, 0, 60, true, 2, now + 2},
      {"5 s ago", now - 5, 0, 30, true, 26, now + 26},
      {"claim live", now - 2, now + 24, 30, false, 0, now + 24},
      {"claim 121 s past due", now - 2, now - 121, 30, true, 29, now + 29},
      {"at once keeps a live claim", now - 40, now + 5, 30, true, 0, now + 5},
      {"at once drops a dead claim", now - 40, now - 130, 30, true, 0, 0},
  };
  // Every path resets reconcile_attempts and records the pending time and transcript; only an
  // immediate start resets retry_count and stamps last_spawn, and only a delayed start returns
  // claim_due.
  for (const Case& c : cases) {
    TriggerState s;
    s.last_spawn_unix = c.last_spawn;
    s.delayed_until_unix = c.delayed_until;
    s.retry_count = 2;
    s.reconcile_attempts = 2;
    TurnEndStart start = apply_turn_end(s, "/t", now, c.floor);
    EXPECT_EQ(start.start, c.start) << c.name;
    EXPECT_EQ(start.delay_secs, c.delay) << c.name;
    EXPECT_EQ(s.delayed_until_unix, c.delayed_after) << c.name;
    EXPECT_EQ(s.pending_unix, now) << c.name;
    EXPECT_EQ(s.transcript_path, "/t") << c.name;
    EXPECT_EQ(s.reconcile_attempts, 0u) << c.name;
    const bool at_once = c.start && c.delay == 0;
    EXPECT_EQ(s.retry_count, at_once ? 0u : 2u) << c.name;
    EXPECT_EQ(s.last_spawn_unix, at_once ? now : c.last_spawn) << c.name;
    EXPECT_EQ(start.claim_due.has_value(), c.start && !at_once) << c.name;
  }
}

}  // namespace
}  // namespace korvel::hooks
