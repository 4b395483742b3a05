/*
 * Exercises the background-sync step and the whole hook pass against trigger records kept in a
 * temporary home. Helpers write records under the per-session trigger lock, build owed records
 * whose transcript file exists or not, and build a one-step request at the fixed clock kNow. Every
 * expectation is therefore a whole number of seconds from kNow. spawn_due_background_syncs is
 * checked for how many children it starts and which records it rewrites. run_hook_sync_pass is
 * checked for the time it asks to be run next.
 */
#include "session/hook_sync_pass.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/cooldown.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "session/trigger_lock.hpp"
#include "support/safe_id.hpp"
#include "support/spawn_probe.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace pass_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every time in the records and expectations is an offset from this value, so a case such as
// "started 30 s ago" is simply kNow - 30.
constexpr double kNow = 100000;
// Children run this; the records say which sessions were started.
const std::string kExe = "/bin/true";

const SafeId kClient = testing::safe_id("claude-code");

TriggerState stored(const std::string& session) { return peek_trigger_state("claude-code", session); }

void store(const std::string& session, const TriggerState& s) {
  SafeId id = testing::safe_id(session);
  // The write happens while the lock is held, and the lock is released when it leaves scope at the
  // end of the helper. An ASSERT failure here returns only from this helper, not from the calling
  // test.
  auto lock = lock_trigger_state(hook_sync_dir(), kClient, id);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(write_trigger_state(hook_sync_dir(), kClient, id, s));
}

// An owed record whose transcript exists unless gone.
TriggerState owed(const TempDir& tmp, const std::string& session, double last_spawn, bool gone = false) {
  TriggerState s;
  // Setting the pending time is what makes the record owe work, here since 99000.
  s.pending_unix = kNow - 1000;
  s.last_spawn_unix = last_spawn;
  s.transcript_path = (tmp.path() / (session + ".jsonl")).string();
  // When gone is true no file is written, so the step finds the transcript missing.
  if (!gone) testing::put(s.transcript_path, "{}\n");
  return s;
}

bool started_now(const std::string& session) { return stored(session).last_spawn_unix == kNow; }

Cooldown cooldown_until(double until) {
  Cooldown c;
  c.until_unix = until;
  c.source = "backoff";
  c.status = 429;
  return c;
}

DueSpawn step(std::string exe = kExe) { return DueSpawn{.executable = std::move(exe), .now = kNow}; }

TEST(DueSpawn, StartsTheLeastRecentlyStartedThree) {
  TempDir tmp;
  const std::vector<std::pair<std::string, double>> keys = {
      {"a", 0}, {"b", 100}, {"c", 50}, {"d", 0}, {"e", 200}};
  // Sorting by last start puts a (0) and d (0) first, then c (50). b (100) and e (200) are just as
  // overdue but fall past the cap of three.
  for (const auto& [session, key] : keys) store(session, owed(tmp, session, key));

  EXPECT_EQ(spawn_due_background_syncs(step()), 3u);
  for (const std::string session : {"a", "d", "c"}) {
    TriggerState s = stored(session);
    // A started record carries the step's clock in both times and one counted attempt.
    EXPECT_EQ(s.last_spawn_unix, kNow) << session;
    EXPECT_EQ(s.last_reconcile_unix, kNow) << session;
    EXPECT_EQ(s.reconcile_attempts, 1u) << session;
  }
  EXPECT_EQ(stored("b").last_spawn_unix, 100);
  EXPECT_EQ(stored("e").last_spawn_unix, 200);
}

TEST(DueSpawn, MarksAtMostFourGoneTranscriptsMissingPerStep) {
  TempDir tmp;
  const std::vector<std::string> sessions = {"g1", "g2", "g3", "g4", "g5", "g6"};
  for (const std::string& session : sessions) store(session, owed(tmp, session, 0, /*gone=*/true));

  auto missing = [&] {
    int n = 0;
    for (const std::string& session : sessions) n += stored(session).last_outcome == "missing";
    return n;
  };
  // No child starts for a transcript that is gone. The first step marks four of the six, and the
  // second marks the remaining two.
  EXPECT_EQ(spawn_due_background_syncs(step()), 0u);
  EXPECT_EQ(missing(), 4);
  EXPECT_EQ(spawn_due_background_syncs(step()), 0u);
  EXPECT_EQ(missing(), 6);
  for (const std::string& session : sessions) {
    EXPECT_EQ(stored(session).outcome_unix, kNow);
    // After both steps, no session has a pending marker on disk.
    EXPECT_FALSE(fs::exists(pending_marker_path(hook_sync_dir(), kClient, testing::safe_id(session))));
  }
}

TEST(DueSpawn, LeavesAloneWhatIsNotDue) {
  struct Case {
    const char* name;
    TriggerState (*change)(TriggerState);
    bool started;
  } cases[] = {
      {"started 20 s ago",
       [](TriggerState s) {
         // A start 20 s ago is too recent. One 30 s ago is old enough to start again.
         s.last_spawn_unix = kNow - 20;
         return s;
       },
       false},
      {"started 30 s ago",
       [](TriggerState s) {
         s.last_spawn_unix = kNow - 30;
         return s;
       },
       true},
      {"claim due 60 s ago",
       [](TriggerState s) {
         // A claim whose due time passed 60 s ago still holds. One 121 s past is started.
         s.delayed_until_unix = kNow - 60;
         return s;
       },
       false},
      {"claim due 121 s ago",
       [](TriggerState s) {
         s.delayed_until_unix = kNow - 121;
         return s;
       },
       true},
      {"three resumptions",
       [](TriggerState s) {
         // Three counted attempts stop any further start in this step.
         s.reconcile_attempts = 3;
         return s;
       },
       false},
      {"blocked",
       [](TriggerState s) {
         s.last_outcome = "blocked";
         return s;
       },
       false},
  };
  // Each case uses its own TempDir and the single session s, so the expected count is 0 or 1.
  for (const Case& c : cases) {
    TempDir tmp;
    store("s", c.change(owed(tmp, "s", 0)));
    // A stale marker of a record that owes nothing goes.
    if (!trigger_is_pending(stored("s"))) {
      ASSERT_TRUE(ensure_pending_marker(hook_sync_dir(), kClient, testing::safe_id("s")));
    }
    EXPECT_EQ(spawn_due_background_syncs(step()), c.started ? 1u : 0u) << c.name;
    EXPECT_EQ(started_now("s"), c.started) << c.name;
    // Whatever the step did, a marker must exist on disk exactly when the record is still pending
    // afterwards.
    EXPECT_EQ(fs::exists(pending_marker_path(hook_sync_dir(), kClient, testing::safe_id("s"))),
              trigger_is_pending(stored("s")))
        << c.name;
  }
}

TEST(DueSpawn, SkipsTheExcludedSessionAndEverythingDuringACooldown) {
  TempDir tmp;
  store("s", owed(tmp, "s", 0));
  DueSpawn excluded = step();
  // With the only owed record excluded, nothing starts.
  excluded.excluded = TriggerSession{"claude-code", "s"};
  EXPECT_EQ(spawn_due_background_syncs(excluded), 0u);

  // A cooldown ending 10 s after kNow stops every start, so the record's last start stays 0.
  ASSERT_TRUE(write_file_atomic(cooldown_path(), encode_cooldown(cooldown_until(kNow + 10)), 0600));
  EXPECT_EQ(spawn_due_background_syncs(step()), 0u);
  EXPECT_EQ(stored("s").last_spawn_unix, 0);
}

TEST(DueSpawn, AFailedStartGivesBackItsClaimButNotTheAttempt) {
  TempDir tmp;
  store("s", owed(tmp, "s", 0));
  // A path inside the temporary dir that was never created makes the start fail.
  EXPECT_EQ(spawn_due_background_syncs(step((tmp.path() / "gone").string())), 0u);
  TriggerState s = stored("s");
  // The claimed start time is rolled back to 0, but the attempt count and reconcile time stay, so
  // a failed start still uses up an attempt.
  EXPECT_EQ(s.last_spawn_unix, 0);
  EXPECT_EQ(s.reconcile_attempts, 1u);
  EXPECT_EQ(s.last_reconcile_unix, kNow);
}

TEST(DueSpawn, ReadsTheLifecycleIdOnlyForAChildToCarry) {
  TempDir tmp;
  EXPECT_EQ(spawn_due_background_syncs(step()), 0u);
  EXPECT_FALSE(fs::exists(lifecycle_id_path())) << "a step with nothing due opens nothing more";

  // The probe is made in the temporary dir before the step runs the probe executable. wait() then
  // returns the child's report, or nothing.
  testing::ProbeOutput probe(tmp.path());
  store("s", owed(tmp, "s", 0));
  EXPECT_EQ(spawn_due_background_syncs(step(testing::kSpawnProbe)), 1u);
  auto report = probe.wait();
  ASSERT_TRUE(report);
  auto id = read_lifecycle_id();
  ASSERT_TRUE(id);
  ASSERT_GE(report->argv.size(), 2u);
  // The child's last two arguments are the flag and the same id that read_lifecycle_id now
  // returns.
  EXPECT_EQ(report->argv[report->argv.size() - 2], "--lifecycle");
  EXPECT_EQ(report->argv.back(), id->id);
}

TEST(HookSyncPass, NextRunTable) {
  struct Case {
    const char* name;
    // Each entry builds one record from its index, matching the names x0, x1, x2 used when
    // storing.
    std::vector<TriggerState (*)(const TempDir&, int)> records;
    std::optional<double> cooldown_until;
    double next;
  } cases[] = {
      {"nothing owed", {}, std::nullopt, kNow + 60},
      {"cooldown ends in 10 s", {}, kNow + 10, kNow + 11},
      {"cooldown ends in 100 s", {}, kNow + 100, kNow + 60},
      {"three started",
       {[](const TempDir& t, int i) { return owed(t, "x" + std::to_string(i), 0); },
        [](const TempDir& t, int i) { return owed(t, "x" + std::to_string(i), 0); },
        [](const TempDir& t, int i) { return owed(t, "x" + std::to_string(i), 0); }},
       std::nullopt,
       kNow + 5},
      {"retried out 1790 s ago",
       {[](const TempDir& t, int i) {
         // Four retries rest the record until 1800 s after its outcome: kNow - 1790 + 1800 = kNow
         // + 10. The pass asks to run one second later, at kNow + 11.
         TriggerState s = owed(t, "x" + std::to_string(i), kNow - 1800);
         s.retry_count = 4;
         s.outcome_unix = kNow - 1790;
         return s;
       }},
       std::nullopt,
       kNow + 11},
  };
  // From the table: with nothing owed, the next run is 60 s away. A cooldown ending in 10 s moves
  // it to one second after the end. One ending in 100 s does not push past the 60 s default. After
  // starting three children, the pass comes back in 5 s.
  for (const Case& c : cases) {
    TempDir tmp;
    for (std::size_t i = 0; i < c.records.size(); ++i)
      store("x" + std::to_string(i), c.records[i](tmp, static_cast<int>(i)));
    if (c.cooldown_until) {
      ASSERT_TRUE(
          write_file_atomic(cooldown_path(), encode_cooldown(cooldown_until(*c.cooldown_until)), 0600));
    }
    EXPECT_EQ(run_hook_sync_pass(kExe, kNow), c.next) << c.name;
  }
}

TEST(HookSyncPass, ReopensARestedRecordAndStartsItInTheSamePass) {
  TempDir tmp;
  // The rest ends at kNow - 1900 + 1800 = kNow - 100, which has already passed. The pass therefore
  // clears the retry count and starts the record at once.
  TriggerState s = owed(tmp, "s", kNow - 2000);
  s.retry_count = 4;
  s.outcome_unix = kNow - 1900;
  store("s", s);
  run_hook_sync_pass(kExe, kNow);
  TriggerState after = stored("s");
  EXPECT_EQ(after.retry_count, 0u);
  EXPECT_EQ(after.last_spawn_unix, kNow);
  EXPECT_EQ(after.reconcile_attempts, 1u);
}

TEST(HookSyncPass, ReopenTimeIsTheLaterOfBothRests) {
  TriggerState s;
  s.pending_unix = 1;
  // Pending with no retries and no attempts has no rest to end.
  EXPECT_EQ(reopen_time(s), std::nullopt);
  s.retry_count = 4;
  s.outcome_unix = 5000;
  // Four retries rest the record 1800 s past its outcome: 5000 + 1800 = 6800.
  EXPECT_EQ(reopen_time(s), std::optional<double>(6800));
  s.reconcile_attempts = 3;
  s.last_reconcile_unix = 6000;
  s.last_spawn_unix = 5500;
  // Three attempts add a rest ending 1800 s after the reconcile at 6000, giving 7800. That is
  // later than 6800, so it wins.
  EXPECT_EQ(reopen_time(s), std::optional<double>(7800));
  s.pending_unix = 0;
  // A record that owes nothing has no reopen time, even with both rests set.
  EXPECT_EQ(reopen_time(s), std::nullopt);
}

TEST(HookSyncPass, RefusedAdmissionTouchesNothing) {
  TempDir tmp;
  TriggerState s = owed(tmp, "s", 0);
  store("s", s);
  // A reset file under the home's lifecycle directory makes the pass refuse admission. It still
  // returns the 60 s default, and the stored record compares equal to what was written.
  testing::put(tmp.home() / "lifecycle" / "reset.json", "{}");
  EXPECT_EQ(run_hook_sync_pass(kExe, kNow), kNow + 60);
  EXPECT_EQ(stored("s"), s);
}

}  // namespace
}  // namespace pass_test
}  // namespace korvel
