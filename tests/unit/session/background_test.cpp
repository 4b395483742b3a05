/*
 * Tests launching the detached "sync" child. background_sync_argv turns a BackgroundChild into a
 * command line, or refuses. spawn_background_sync starts that command and reports failure as an
 * error value. format_unix_arg prints the time arguments, retry_backoff_secs and jitter_secs give
 * randomized waits, and release_child_claim clears a delayed claim after a failed start.
 * base_child supplies a valid child that each case then edits.
 */
#include "session/background.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "session/trigger_state.hpp"
#include "session/trigger_transitions.hpp"
#include "support/safe_id.hpp"
#include "support/spawn_probe.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

// This child has a lifecycle id and a finite claimed_at but no delay or claim_due, so it produces
// the "immediate" command line with delay 0.
BackgroundChild base_child() {
  return BackgroundChild{.executable = "/opt/korvel/bin/korvel",
                         .client = "claude-code",
                         .session_id = "s1",
                         .session_file = "/t/s1.jsonl",
                         .claimed_at = 1700000000.25,
                         .lifecycle = "0123456789abcdef0123456789abcdef"};
}

TEST(BackgroundArgv, OrderAndOptionalArguments) {
  // Every command line starts with this fixed head. The delay value follows it, then the optional
  // --claim-due and --continuation, then --claimed-at and --lifecycle.
  const std::vector<std::string> head = {
      "/opt/korvel/bin/korvel", "--client",    "claude-code", "--session-id", "s1",
      "--session-file",         "/t/s1.jsonl", "sync",        "--background", "--delay"};
  auto with_head = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string label;
    BackgroundChild child;
    std::vector<std::string> argv;
  } cases[] = {
      {"immediate", base_child(), with_head({"0", "--claimed-at", "1700000000.25", "--lifecycle", id})},
      {"delayed",
       [] {
         auto c = base_child();
         // claim_due is claimed_at plus the 26 s delay (1700000000.25 + 26), which adds
         // --claim-due before --claimed-at.
         c.delay_secs = 26;
         c.claim_due = 1700000026.25;
         return c;
       }(),
       with_head({"26", "--claim-due", "1700000026.25", "--claimed-at", "1700000000.25", "--lifecycle", id})},
      {"continuation",
       [] {
         auto c = base_child();
         // The largest uint64 is printed in full as decimal digits. The continuation flag comes
         // between the claim-due value and --claimed-at.
         c.delay_secs = 18446744073709551615u;
         c.claim_due = 5;
         c.continuation = true;
         return c;
       }(),
       with_head({"18446744073709551615", "--claim-due", "5", "--continuation", "--claimed-at",
                  "1700000000.25", "--lifecycle", id})},
  };
  for (const auto& c : cases) {
    auto argv = background_sync_argv(c.child);
    ASSERT_TRUE(argv) << c.label;
    EXPECT_EQ(*argv, c.argv) << c.label;
  }
}

// Any one of these four defects must stop both argv building and the spawn: no lifecycle, an empty
// lifecycle, a NaN claimed_at or an infinite claim_due.
TEST(BackgroundArgv, RefusedWithoutALifecycleOrAFiniteTime) {
  auto no_id = base_child();
  no_id.lifecycle.reset();
  auto empty_id = base_child();
  empty_id.lifecycle = "";
  auto nan_time = base_child();
  nan_time.claimed_at = std::nan("");
  auto inf_due = base_child();
  inf_due.claim_due = std::numeric_limits<double>::infinity();
  for (const auto& child : {no_id, empty_id, nan_time, inf_due}) {
    EXPECT_FALSE(background_sync_argv(child));
    EXPECT_FALSE(spawn_background_sync(child));
  }
}

// Times are printed in fixed notation with no exponent and no trailing zeros. Even 1e21 becomes 22
// digits and 5e-7 becomes 0.0000005.
TEST(BackgroundArgv, TimesAreShortestFixedText) {
  struct Case {
    double secs;
    const char* text;
  } cases[] = {{100, "100"},
               {100.125, "100.125"},
               {0.1, "0.1"},
               {0, "0"},
               {1.7e9, "1700000000"},
               {1700000000.123456, "1700000000.123456"},
               {1e21, "1000000000000000000000"},
               {5e-7, "0.0000005"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_unix_arg(c.secs), c.text) << c.secs;
    // Each printed text must parse back to the exact same double, so the shortest form loses no
    // precision.
    EXPECT_EQ(std::stod(format_unix_arg(c.secs)), c.secs) << c.secs;
  }
}

TEST(SpawnBackgroundSync, ChildRunsTheCommandLineDetached) {
  testing::TempDir tmp;
  testing::ProbeOutput out(tmp.path());
  auto child = base_child();
  child.executable = testing::kSpawnProbe;
  // A space in the session file path must reach the child as part of a single argument.
  child.session_file = (tmp.path() / "t s1.jsonl").string();
  child.claimed_at = 1700000000.5;
  ASSERT_TRUE(spawn_background_sync(child));

  auto report = out.wait();
  ASSERT_TRUE(report);
  const std::vector<std::string> expected = {
      testing::kSpawnProbe, "--client",    "claude-code",   "--session-id", "s1", "--session-file",
      child.session_file,   "sync",        "--background",  "--delay",      "0",  "--claimed-at",
      "1700000000.5",       "--lifecycle", *child.lifecycle};
  EXPECT_EQ(report->argv, expected);
  // The child leads its own process group, which is why pgid equals pid, yet it stays in the
  // test's session.
  EXPECT_EQ(report->pgid, report->pid);
  EXPECT_EQ(report->sid, static_cast<long>(::getsid(0)));
  // Only stdin, stdout and stderr are open in the child, so no other descriptor of the parent
  // leaks into it.
  EXPECT_EQ(report->fds, "0 1 2");
}

TEST(SpawnBackgroundSync, MissingExecutableFailsAndTheReleaseClearsOnlyItsClaim) {
  testing::TempDir tmp;
  // A 19 s delayed claim made at 1000.0 returns the due time 1019.0, which is checked below.
  auto due = claim_delayed_child(testing::safe_id("claude-code"), testing::safe_id("s1"), 19, 1000.0);
  ASSERT_TRUE(due && *due);
  auto child = base_child();
  child.executable = (tmp.path() / "gone" / "korvel").string();
  child.delay_secs = 19;
  child.claim_due = **due;
  auto started = spawn_background_sync(child);
  ASSERT_FALSE(started);
  // A missing executable is reported through the error value rather than a thrown exception, and
  // the text carries the OS error number.
  EXPECT_EQ(started.error().text(), "No such file or directory (os error 2)");

  // A release whose due time is off by 0.002 s still succeeds, but it leaves the claim at 1019
  // because that claim belongs to another starter.
  ASSERT_TRUE(release_child_claim(testing::safe_id("claude-code"), testing::safe_id("s1"), ClaimKind::Delayed,
                                  0, **due + 0.002));
  EXPECT_EQ(peek_trigger_state("claude-code", "s1").delayed_until_unix, 1019.0) << "another starter's claim";
  // Only a release with the exact due time clears delayed_until_unix to 0.
  ASSERT_TRUE(release_child_claim(testing::safe_id("claude-code"), testing::safe_id("s1"), ClaimKind::Delayed,
                                  0, **due));
  EXPECT_EQ(peek_trigger_state("claude-code", "s1").delayed_until_unix, 0.0);
}

// The ranges are 60, 120, 300 and 1800 s, each ±20%. Indices 0 and 1 share the first range, and
// every index from 4 up, even UINT32_MAX, stays at the 1800 s cap.
TEST(RetryBackoff, RangesByRetryIndex) {
  struct Case {
    std::uint32_t index;
    std::uint64_t low, high;
  } cases[] = {{0, 48, 72},
               {1, 48, 72},
               {2, 96, 144},
               {3, 240, 360},
               {4, 1440, 2160},
               {7, 1440, 2160},
               {UINT32_MAX, 1440, 2160}};
  for (const auto& c : cases)
    for (int draw = 0; draw < 200; ++draw) {
      std::uint64_t wait = retry_backoff_secs(c.index);
      ASSERT_GE(wait, c.low) << c.index;
      ASSERT_LE(wait, c.high) << c.index;
    }
}

// For large inputs the jitter is within ±20% of the input, with the upper bound exclusive. Any
// result under one second, and NaN, becomes exactly 1.0.
TEST(Jitter, ScalesButNeverUnderOneSecond) {
  for (int draw = 0; draw < 200; ++draw) {
    EXPECT_EQ(jitter_secs(0.5), 1.0);
    EXPECT_EQ(jitter_secs(0), 1.0);
    EXPECT_EQ(jitter_secs(-5), 1.0);
    EXPECT_EQ(jitter_secs(std::nan("")), 1.0);
    double j = jitter_secs(100);
    ASSERT_GE(j, 80.0);
    ASSERT_LT(j, 120.0);
  }
}

}  // namespace
}  // namespace korvel
