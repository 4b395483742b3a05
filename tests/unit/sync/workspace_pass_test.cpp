// The workspace pass with a scripted publish step: its four workers and
// their order, the upload cursor and retry times it keeps, its watchdog,
// and the join's settling of refused sessions.
#include "sync/workspace_pass.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"
#include "sync/cursors.hpp"
#include "sync/pass_join.hpp"
#include "sync/sync_backend.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

// Maps a word to the outcome the scripted publish step returns; any unlisted word, "published"
// among them, gives Published. "refused" and "pl005" also set Failed's second member to true.
PublishOutcome outcome_of(std::string_view word) {
  if (word == "deferred") return {PublishOutcome::Deferred{"slots"}};
  if (word == "up_to_date") return {PublishOutcome::UpToDate{}};
  if (word == "failed") return {PublishOutcome::Failed{CommandError::other("broken")}};
  if (word == "refused") return {PublishOutcome::Failed{CommandError::denied("no access"), true}};
  if (word == "pl005")
    return {
        PublishOutcome::Failed{CommandError::transfer(Fault{"publication refused", "rpc", "PL005"}), true}};
  return {PublishOutcome::Published{}};
}

class WorkspacePassTest : public testing::SyncBackendTest {
 protected:
  // Builds a pass for workspace w1 with one channel c1: each job id becomes a link row in c1, a
  // transcript path under the temporary home and a local_sessions entry keyed by the id, all in
  // the given order; the download cursor is always "d0".
  WorkspacePassContext context(const std::vector<std::string>& jobs, std::string upload_after = "") {
    ApiClient api = client();
    const SafeId store_id = store_lock_channel_id(safe_id("w1")).value();
    WorkspacePassContext c{.workspace_id = safe_id("w1"),
                           .bucket_id = "store-w1",
                           .store_dir = workspace_store_dir(safe_id("w1")),
                           .store_ticket = admit_channel_work(store_id, std::nullopt).value(),
                           .storage = storage_context(api).value(),
                           .store = open_store_client(api).value(),
                           .channels = {},
                           .planned_uploads = {},
                           .jobs = {},
                           .download_after = "d0",
                           .upload_after = std::move(upload_after),
                           .local_sessions = {}};
    PassChannel channel{link_in("c1"),
                        {},
                        admit_channel_work(safe_id("c1"), std::nullopt).value(),
                        channel_mirror_dir(safe_id("c1"))};
    for (const std::string& id : jobs) {
      LinkedSession row{safe_id(id),  "u1",         "claude-code", "v-" + id,
                        std::nullopt, std::nullopt, std::nullopt};
      channel.rows.push_back(row);
      LocalTranscript source{safe_id(id), home_.path() / (id + ".jsonl"), std::nullopt, 10, 1.5};
      c.jobs.push_back(source);
      c.local_sessions.emplace(id, LocalSession{source, row});
    }
    c.channels.push_back(std::move(channel));
    return c;
  }

  // Every run shares the fixture's budget, which starts when the fixture is built, so all runs in
  // one test draw on one tick budget.
  Result<WorkspacePassReport> run(const WorkspacePassContext& c, PublishStepFn step) {
    return run_workspace_pass(c, budget, PassOptions{.step = std::move(step)});
  }
  // Writes a bare upload record for the id into w1's store staging area, the record the cursor and
  // settling tests expect the pass to read or rewrite.
  void plant_obligation(const std::string& id, bool parked, double next_retry) {
    Obligation ob;
    ob.session_id = id;
    ob.parked = parked;
    ob.next_retry_unix = next_retry;
    ASSERT_TRUE(save_obligation(staging_dir(workspace_store_dir(safe_id("w1")), safe_id(id)), ob));
  }

  TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
};

TEST_F(WorkspacePassTest, FiveJobsRunOnFourWorkersAndStartInPlanOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0, most = 0;
  std::vector<std::string> started;
  // The step counts jobs in flight under one lock, and the peak `most` shows how many ran at once.
  auto step = [&](const PublishContext&, const LocalTranscript& job) {
    std::unique_lock lock(mutex);
    started.push_back(job.id.str());
    most = std::max(most, ++in_flight);
    changed.notify_all();
    // The first four wait for each other: four run at once, the fifth later.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return most == 4 || job.id.str() == "s5"; });
    --in_flight;
    return outcome_of("published");
  };
  auto report = run(context({"s1", "s2", "s3", "s4", "s5"}), step);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(most, 4);
  ASSERT_EQ(started.size(), 5u);
  // The first four start in any order among themselves, so they are compared as a set; s5 can
  // start only after one of them returns.
  EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 4),
            (std::set<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(started.back(), "s5");
  EXPECT_EQ(report->results.size(), 5u);
  EXPECT_EQ(report->results.at("s3").channel_ids, (std::vector<std::string>{"c1"}));
}

// Each case runs one job with upload cursor s0. The cursor moves to s1 for every outcome but a
// deferral; the retry time is the record's 123.5 for a failure or an unparked deferral, and 0 when
// there is no record, the record is parked, or the job was refused.
TEST_F(WorkspacePassTest, TheCursorFollowsEveryOutcomeButADeferralAndRetryTimesFollowTheRecord) {
  struct Case {
    std::string_view word;
    std::optional<bool> parked;  // an upload.json, parked or not, with next retry 123.5
    std::string cursor;
    double retry;
  } cases[] = {
      {"published", std::nullopt, "s1", 0},  {"failed", false, "s1", 123.5},
      {"up_to_date", std::nullopt, "s1", 0}, {"deferred", true, "s0", 0},
      {"deferred", false, "s0", 123.5},      {"refused", false, "s1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    std::error_code ec;
    // Removing the whole store keeps the previous case's cursors and record from leaking in; the
    // error code absorbs a missing directory.
    fs::remove_all(workspace_store_dir(safe_id("w1")), ec);
    if (c.parked) plant_obligation("s1", *c.parked, 123.5);
    auto report = run(context({"s1"}, "s0"),
                      [&](const PublishContext&, const LocalTranscript&) { return outcome_of(c.word); });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(read_cursors(workspace_store_dir(safe_id("w1"))).value_or(Cursors{}),
              (Cursors{"d0", c.cursor}));
    EXPECT_EQ(report->results.at("s1").retry_unix, c.retry);
  }
  // The refused case logs its denied error class and the deferred cases log the step's reason
  // "slots".
  std::string log = slurp(sync_log_path());
  EXPECT_NE(log.find(R"("error_class":"denied")"), std::string::npos);
  EXPECT_NE(log.find(R"("reason":"slots","result":"deferred")"), std::string::npos);
}

// With no jobs the step is never called, yet the cursors are still written as d0 and the given s0.
// A step that throws fails only its own job, with the message prefixed "publish worker: ".
TEST_F(WorkspacePassTest, AnEmptyPassStillFinalizesAndAThrowingStepFailsOnlyItsJob) {
  int calls = 0;
  auto report = run(context({}, "s0"), [&](const PublishContext&, const LocalTranscript&) {
    ++calls;
    return outcome_of("published");
  });
  ASSERT_TRUE(report);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_cursors(workspace_store_dir(safe_id("w1"))).value_or(Cursors{}), (Cursors{"d0", "s0"}));

  report =
      run(context({"s1", "s2"}), [](const PublishContext&, const LocalTranscript& job) -> PublishOutcome {
        if (job.id.str() == "s1") throw std::runtime_error("boom");
        return outcome_of("published");
      });
  ASSERT_TRUE(report);
  const auto* failure = report->results.at("s1").outcome.failed();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error.text(), "publish worker: boom");
  EXPECT_EQ(report->results.at("s2").outcome.word(), "published");
}

TEST_F(WorkspacePassTest, AChannelDrainedWhileJobsRunStopsThemThroughTheWatchdog) {
  // The job runs until it is told to stop; the limit only keeps a broken
  // watchdog from hanging the run.
  auto step = [](const PublishContext& c, const LocalTranscript&) -> PublishOutcome {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
         std::chrono::steady_clock::now() < end;) {
      if (auto word = c.stop_check()) return {PublishOutcome::Incomplete{*word, 0}};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {PublishOutcome::Published{}};
  };
  // The pass runs on its own thread, so the drain below begins while s1 is still polling
  // stop_check.
  auto pass = PassThread::start(context({"s1"}), budget, PassOptions{.step = step});
  ASSERT_TRUE(begin_channel_drain(safe_id("c1")));
  ApiClient api = client();
  // The join is given one session, "sm", that has no local job; it comes back in outcomes.missing.
  PassOutcomes outcomes = join_workspace_pass(api, *pass, {{"sm", "v-sm"}}, {});
  ASSERT_FALSE(outcomes.pass_failure) << outcomes.pass_failure->message;
  const auto* stopped = std::get_if<PublishOutcome::Incomplete>(&outcomes.results.at("s1").outcome.value);
  ASSERT_TRUE(stopped);
  // stop_check returned "drain", which the step passed on as the Incomplete reason.
  EXPECT_EQ(stopped->reason, "drain");
  EXPECT_EQ(outcomes.pass_channels, (std::set<std::string>{"c1"}));
  EXPECT_EQ(outcomes.missing, (std::vector<MissingSession>{{"sm", "v-sm"}}));
}

// Settling a refused session depends on c1's link rows and on admission: a live link keeps the
// record, counts one attempt, sets the retry about 30 seconds out and leaves fresh true; a row
// with a timestamp, or no row at all, removes the record; a reset marker closes admission and
// nothing is written.
TEST_F(WorkspacePassTest, TheJoinSettlesRefusedSessionsByTheirLinks) {
  struct Case {
    const char* name;
    std::string links;  // the session's link rows in c1
    bool admission_open;
    bool obligation_kept;
    std::uint32_t attempts;
    bool fresh;
  } cases[] = {
      {"a live link counts the attempt", rows({link_row("s1")}), true, true, 1, true},
      {"an unlinked session is not retried", rows({link_row("s1", "2025-06-02T00:00:00Z")}), true, false, 0,
       false},
      {"no row at all", "[]", true, false, 0, false},
      {"a closed admission writes nothing", rows({link_row("s1")}), false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspacePassContext pass = context({"s1"});
    // Sets the link rows the backend serves for c1, which settle_refused_sessions reads through
    // the client.
    channels["c1"].links = c.links;
    plant_obligation("s1", false, 0);
    std::map<std::string, PassSessionResult> results;
    // s1 enters as the pl005 failure with retry 0 and fresh true; settling rewrites fresh and
    // retry.
    results.emplace("s1", PassSessionResult{{"c1"}, outcome_of("pl005"), 0, true});
    if (!c.admission_open) put(reset_marker_path(), "{}");
    ApiClient api = client();
    // Bracketing the call lets the 30 second delay be checked without a fixed clock: with before
    // at 1000.0 and after at 1000.2, the retry must fall between 1030.0 and 1030.2.
    const double before = now_unix();
    settle_refused_sessions(api, pass, results);
    const double after = now_unix();
    std::error_code ec;
    fs::remove(reset_marker_path(), ec);

    auto ob = read_obligation(staging_dir(pass.store_dir, safe_id("s1")));
    ASSERT_EQ(ob.has_value(), c.obligation_kept);
    if (ob) {
      EXPECT_EQ(ob->attempts, c.attempts);
    }
    const PassSessionResult& settled = results.at("s1");
    EXPECT_EQ(settled.fresh, c.fresh);
    // ob is dereferenced only when attempts is 1, which only the kept-record case has.
    EXPECT_EQ(settled.retry_unix, c.attempts == 1 ? ob->next_retry_unix : 0);
    if (c.attempts == 1) {
      EXPECT_GE(settled.retry_unix, before + 30);
      EXPECT_LE(settled.retry_unix, after + 30);
    }
  }
}

}  // namespace
}  // namespace korvel
