/*
 * Unit tests for the transitions applied to a session's trigger record. They cover claiming and
 * releasing a delayed-child slot, marking a background child as started, recording membership
 * changes and sync obligations, and recording a background run's outcome. Each transition changes
 * the stored record, and the tests check the result through peek_trigger_state and through the
 * pending marker, which must follow trigger_is_pending. A claim tied to another lifecycle is
 * refused without writing.
 */
#include "session/trigger_transitions.hpp"

#include <gtest/gtest.h>

#include "foundation/lifecycle.hpp"
#include "session/trigger_state.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fixed ids for every test; each test's TempDir gives them a fresh hook-sync directory.
const SafeId kClient = testing::safe_id("claude-code");
const SafeId kSession = testing::safe_id("s1");

TriggerState stored() { return peek_trigger_state(kClient, kSession); }

// Writes a starting state under the session lock, so write_trigger_state also sets or removes the
// pending marker. The lock is released when the function returns.
void store(const TriggerState& s) {
  auto lock = lock_trigger_state(hook_sync_dir(), kClient, kSession);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(write_trigger_state(hook_sync_dir(), kClient, kSession, s));
}

// A claim with delay 19 at 1000.25 stores a due time of 1019.25. Later claims are refused until
// 120 s past that due time (1139.25), and the stored slot stays unchanged meanwhile. At 1139.25 a
// new claim is granted, due at 1140.25.
TEST(DelayedClaim, LiveUntil120SecondsAfterItsDue) {
  TempDir tmp;
  auto first = claim_delayed_child(kClient, kSession, 19, 1000.25);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, std::optional<double>(1019.25));
  EXPECT_EQ(stored().delayed_until_unix, 1019.25);

  for (double at : {1000.25, 1019.25, 1138.75}) {
    auto refused = claim_delayed_child(kClient, kSession, 1, at);
    ASSERT_TRUE(refused);
    // A refusal is a successful result holding nullopt, distinct from a failed call.
    EXPECT_EQ(*refused, std::nullopt) << at;
  }
  EXPECT_EQ(stored().delayed_until_unix, 1019.25);
  auto again = claim_delayed_child(kClient, kSession, 1, 1139.25);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::optional<double>(1140.25));
}

// A release clears only a field that still holds this starter's value. An immediate claim needs
// last_spawn_unix to equal spawn_time exactly. A delayed claim matches delayed_until_unix within a
// millisecond: 900.0009 and 899.9991 clear 900, while 900.002 and 899.998 do not. The other field
// is left as it was.
TEST(ReleaseClaim, ClearsOnlyWhatThisStarterWrote) {
  struct Case {
    ClaimKind kind;
    double spawn_time, due_time;
    double last_spawn_after, delayed_after;
  } cases[] = {
      {ClaimKind::Immediate, 500, 0, 0, 900},     {ClaimKind::Immediate, 500.0001, 0, 500, 900},
      {ClaimKind::Delayed, 0, 900.0009, 500, 0},  {ClaimKind::Delayed, 0, 899.9991, 500, 0},
      {ClaimKind::Delayed, 0, 900.002, 500, 900}, {ClaimKind::Delayed, 0, 899.998, 500, 900},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    TriggerState s;
    s.last_spawn_unix = 500;
    s.delayed_until_unix = 900;
    store(s);
    ASSERT_TRUE(release_child_claim(kClient, kSession, c.kind, c.spawn_time, c.due_time));
    EXPECT_EQ(stored().last_spawn_unix, c.last_spawn_after) << c.spawn_time << " " << c.due_time;
    EXPECT_EQ(stored().delayed_until_unix, c.delayed_after) << c.spawn_time << " " << c.due_time;
  }
}

// Starting a background child stamps last_spawn_unix with the start time. It clears
// delayed_until_unix only when the child's slot_due matches it within a millisecond, so a child
// for another slot (950 against 900) leaves that claim in place.
TEST(BackgroundStart, ConsumesOnlyItsOwnClaim) {
  TempDir tmp;
  TriggerState s;
  s.delayed_until_unix = 900;
  store(s);
  ASSERT_TRUE(mark_background_started(kClient, kSession, ChildClaim{.slot_due = 950.0}, 960));
  EXPECT_EQ(stored().last_spawn_unix, 960);
  EXPECT_EQ(stored().delayed_until_unix, 900) << "another child's claim";
  ASSERT_TRUE(mark_background_started(kClient, kSession, ChildClaim{.slot_due = 900.0005}, 961));
  EXPECT_EQ(stored().delayed_until_unix, 0);

  // A child whose lifecycle claim does not match is refused and writes nothing, so last_spawn_unix
  // keeps 961.
  auto stale = mark_background_started(
      kClient, kSession, ChildClaim{.lifecycle = WorkClaim{"00000000000000000000000000000000", 1}}, 970);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stored().last_spawn_unix, 961);
}

// A membership change keeps only pending_unix and transcript_path, sets the outcome "joined" at
// the given time, and resets every other field to its default.
TEST(MembershipAndObligation, KeepOnlyWhatTheyMust) {
  TempDir tmp;
  TriggerState s{.last_spawn_unix = 1,
                 .last_outcome = "busy",
                 .outcome_unix = 2,
                 .pending_unix = 3,
                 .transcript_path = "/t/a",
                 .delayed_until_unix = 4,
                 .retry_count = 5,
                 .published_unix = 6,
                 .reconcile_attempts = 7,
                 .last_reconcile_unix = 8,
                 .work_owed_unix = 9};
  store(s);
  record_membership_change(kClient, kSession, 1000);
  EXPECT_EQ(
      stored(),
      (TriggerState{
          .last_outcome = "joined", .outcome_unix = 1000, .pending_unix = 3, .transcript_path = "/t/a"}));

  store(s);
  // A sync obligation replaces pending_unix and transcript_path and resets reconcile_attempts,
  // leaving the rest as they were. With retry_count 5 the record is parked, so no marker is
  // written.
  ASSERT_TRUE(record_sync_obligation(kClient, kSession, "/t/b", 42));
  TriggerState owed = s;
  owed.pending_unix = 42;
  owed.transcript_path = "/t/b";
  owed.reconcile_attempts = 0;
  EXPECT_EQ(stored(), owed);
  EXPECT_FALSE(fs::exists(pending_marker_path(hook_sync_dir(), kClient, kSession)))
      << "retry_count 5 parks it";
}

// A membership change at 1000 keeps delayed_until_unix only for a slot whose child was recorded as
// spawned one second before its due time (1001/1000, 950/949). No spawn, a spawn well before the
// due time (990 for 1001), a stale slot (879) and a later continuation (1030) are all cleared. A
// kept slot makes a second join's claim at 1000.5 be refused, and a cleared one lets it through.
TEST(MembershipAndObligation, AClaimedChildAboutToBeginKeepsItsSlot) {
  struct Case {
    const char* name;
    double delayed_until, spawned, kept;
  } cases[] = {
      {"a join's child, due in a second", 1001, 1000, 1001},
      {"due, not yet begun", 950, 949, 950},
      {"claimed, its claimer gone before the spawn", 1001, 0, 0},
      {"spawned for an older claim", 1001, 990, 0},
      {"stale", 879, 878, 0},
      {"a continuation due later", 1030, 1000, 0},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    store(TriggerState{.pending_unix = 3, .delayed_until_unix = c.delayed_until});
    if (c.spawned > 0) {
      ASSERT_TRUE(record_delayed_spawn(kClient, kSession, c.delayed_until, c.spawned));
    }
    record_membership_change(kClient, kSession, 1000);
    EXPECT_EQ(stored().delayed_until_unix, c.kept) << c.name;
    auto second = claim_delayed_child(kClient, kSession, kJoinChildDelaySecs, 1000.5);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(second->has_value(), c.kept == 0) << c.name << ": a second join's claim";
  }
}

// Every written outcome sets last_outcome to its word, outcome_unix to now (200) and
// reconcile_attempts to 0. Each case layers that word's own effects on top.
TEST(BackgroundOutcomeRecord, WordsAndOwedWork) {
  TriggerState before{.last_outcome = "busy",
                      .outcome_unix = 50,
                      .pending_unix = 100,
                      .retry_count = 2,
                      .reconcile_attempts = 2,
                      .work_owed_unix = 0};
  // The background run started at 90, its sync began at run_started_at, and now is 200.
  auto outcome = [](std::string word, bool published, double run_started_at, OwedWork owed) {
    return BackgroundOutcome{.word = std::move(word),
                             .started_at = 90,
                             .now = 200,
                             .run_started_at = run_started_at,
                             .published = published,
                             .owed = owed};
  };
  auto after = [&](auto change) {
    TriggerState s = before;
    s.outcome_unix = 200;
    s.reconcile_attempts = 0;
    change(s);
    return s;
  };
  struct Case {
    std::string label;
    TriggerState start;
    BackgroundOutcome outcome;
    bool written;
    TriggerState end;
  } cases[] = {
      {"synced, published", before, outcome("synced", true, 150, OwedWork::Clear), true,
       after([](TriggerState& s) {
         // Synced and published clears pending_unix because the sync began at 150, after the owed
         // time of 100, and it resets retries. In the next case the sync began at 99, before the
         // work was owed, so pending_unix is kept.
         s.last_outcome = "synced", s.pending_unix = 0, s.published_unix = 200, s.retry_count = 0;
       })},
      {"synced, published, newer work kept", before, outcome("synced", true, 99, OwedWork::Clear), true,
       after([](TriggerState& s) { s.last_outcome = "synced", s.published_unix = 200, s.retry_count = 0; })},
      {"progress, unpublished, owes more", before, outcome("progress", false, 150, OwedWork::Set), true,
       after(
           [](TriggerState& s) { s.last_outcome = "progress", s.retry_count = 0, s.work_owed_unix = 200; })},
      {"error_retained, published", before, outcome("error_retained", true, 150, OwedWork::Keep), true,
       after([](TriggerState& s) {
         // error_retained with publication clears pending_unix and stamps published_unix but keeps
         // retry_count at 2. Error and busy raise it to 3, blocked leaves it alone, and
         // no_channels clears both pending_unix and retries.
         s.last_outcome = "error_retained", s.pending_unix = 0, s.published_unix = 200;
       })},
      {"error", before, outcome("error", false, 150, OwedWork::Keep), true,
       after([](TriggerState& s) { s.last_outcome = "error", s.retry_count = 3; })},
      {"busy", before, outcome("busy", false, 150, OwedWork::Keep), true,
       after([](TriggerState& s) { s.last_outcome = "busy", s.retry_count = 3; })},
      {"blocked", before, outcome("blocked", false, 150, OwedWork::Keep), true,
       after([](TriggerState& s) { s.last_outcome = "blocked"; })},
      {"no_channels", before, outcome("no_channels", false, 150, OwedWork::Clear), true,
       after([](TriggerState& s) { s.last_outcome = "no_channels", s.pending_unix = 0, s.retry_count = 0; })},
      {"no_channels over an older join",
       [&] {
         TriggerState s = before;
         // This join was recorded at 89, before the run started at 90, so no_channels overwrites
         // it.
         s.last_outcome = "joined", s.outcome_unix = 89;
         return s;
       }(),
       outcome("no_channels", false, 150, OwedWork::Clear), true,
       after([](TriggerState& s) { s.last_outcome = "no_channels", s.pending_unix = 0, s.retry_count = 0; })},
      {"no_channels over a join since the start",
       [&] {
         TriggerState s = before;
         // This join is recorded at the run's start (90), so it wins: the outcome is not written
         // and the record stays exactly as it was.
         s.last_outcome = "joined", s.outcome_unix = 90, s.work_owed_unix = 7;
         return s;
       }(),
       outcome("no_channels", false, 150, OwedWork::Clear), false,
       [&] {
         TriggerState s = before;
         s.last_outcome = "joined", s.outcome_unix = 90, s.work_owed_unix = 7;
         return s;
       }()},
      {"owed work keeps its first time",
       [&] {
         TriggerState s = before;
         // OwedWork::Set keeps an already set work_owed_unix (10) instead of moving it to now.
         s.work_owed_unix = 10;
         return s;
       }(),
       outcome("progress", false, 150, OwedWork::Set), true,
       after([](TriggerState& s) { s.last_outcome = "progress", s.retry_count = 0, s.work_owed_unix = 10; })},
      {"other word: common part only", before, outcome("odd", true, 150, OwedWork::Keep), true,
       after([](TriggerState& s) { s.last_outcome = "odd"; })},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    store(c.start);
    auto written = record_background_outcome(kClient, kSession, c.outcome);
    ASSERT_TRUE(written) << c.label;
    EXPECT_EQ(*written, c.written) << c.label;
    EXPECT_EQ(stored(), c.end) << c.label;
    // The marker follows the pending rule applied to the final record, whether or not the outcome
    // was written.
    EXPECT_EQ(fs::exists(pending_marker_path(hook_sync_dir(), kClient, kSession)), trigger_is_pending(c.end))
        << c.label;
  }
}

// An outcome carrying a claim from another lifecycle is refused before any write, so not even the
// record file appears.
TEST(BackgroundOutcomeRecord, RefusedUnderAnotherLifecycle) {
  TempDir tmp;
  ASSERT_TRUE(current_lifecycle_id());
  BackgroundOutcome o{.word = "synced", .now = 5, .claim = WorkClaim{"ffffffffffffffffffffffffffffffff", 1}};
  EXPECT_FALSE(record_background_outcome(kClient, kSession, o));
  EXPECT_FALSE(fs::exists(hook_sync_dir() / "claude-code-s1.json"));
}

}  // namespace
}  // namespace korvel
