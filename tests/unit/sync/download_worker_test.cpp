// One download job: every reason not to start it now, the 30 s wait for a
// session downloading elsewhere, and a promotion into the mirror.
#include "sync/download_worker.hpp"

#include <gtest/gtest.h>

#include "backend/cooldown.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "support/stepped_clock.hpp"
#include "sync/sync_backend.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

// Every test starts from one linked session, sa, whose published view is a single 16-byte line,
// and a job that describes that view as one segment of generation 1.
class DownloadWorkerTest : public testing::SyncBackendTest {
 protected:
  void SetUp() override {
    SyncBackendTest::SetUp();
    sessions = {session_row("sa", "u2", "ann-s1")};
    published_view("sa", "{\"type\":\"user\"}\n");
    job.state_key = "sessions/sa.jsonl";
    // The tag is generation 1, then 7, then 64 'c' characters; the promotion test checks that this
    // exact string becomes the stored object's etag.
    job.layout_tag = "g1:7:" + std::string(64, 'c');
    job.total_sha256 = sha256_hex("{\"type\":\"user\"}\n");
    // The view `{"type":"user"}` is 15 characters plus the newline, which gives 16.
    job.total_size = 16;
    job.generation = 1;
    // With only one segment, its size and digest are the same as the job's totals.
    job.segments = {{"sa.g00000001.s00000001", 16, job.total_sha256}};
    ApiClient c = client();
    // The context is taken from the optional without a check and moved into the fixture, so every
    // run in a test shares the same storage and state.
    storage = std::move(*storage_context(c));
  }

  // Run holds what a case may change before the job starts: an optional admission ticket, a tick
  // budget that starts now with the default length, and the starting value of the stop flag.
  struct Run {
    std::optional<AdmissionTicket> ticket;
    TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
    bool stop = false;
  };

  DownloadOutcome run(const Run& how, const std::vector<LinkedSession>& rows = {}) {
    // The flag is copied into an atomic because the context binds the stop flag by reference, and
    // that reference has to outlive the call.
    std::atomic<bool> stop{how.stop};
    DownloadContext context{.storage = storage,
                            .link = link,
                            .rows = rows,
                            .dir = dir,
                            .budget = how.budget,
                            .ticket = how.ticket,
                            .stop = stop,
                            .options = {},
                            .clock = clock};
    // The context refers to fixture members and to locals of this function, so the run must finish
    // before they go out of scope.
    return run_download_job(context, job);
  }

  // Each outcome is turned into one string so cases can compare it; any outcome that is not
  // Skipped, Failed or Interrupted reads as "promoted".
  static std::string reason(const DownloadOutcome& outcome) {
    if (auto* s = std::get_if<DownloadOutcome::Skipped>(&outcome.value)) return s->reason;
    if (auto* f = std::get_if<DownloadOutcome::Failed>(&outcome.value)) return "failed: " + f->error.text();
    if (auto* i = std::get_if<DownloadOutcome::Interrupted>(&outcome.value))
      return "interrupted: " + i->reason;
    return "promoted";
  }

  // Holds a lock file exclusively, as another process would.
  static UniqueFd hold(const fs::path& path) {
    auto fd = open_lock_file(path);
    // EXPECT is used instead of ASSERT because ASSERT cannot appear in a function that returns a
    // value; the descriptor is still dereferenced afterwards.
    EXPECT_TRUE(fd && *try_lock(fd->get(), LockKind::Exclusive));
    return std::move(*fd);
  }

  SessionLink link = link_in("c1");
  fs::path dir = channel_mirror_dir(safe_id("c1"));
  DownloadJob job{safe_id("sa")};
  StorageContext storage;
  testing::SteppedClock clock;
};

TEST_F(DownloadWorkerTest, JobsThatMayNotStartNowSayWhy) {
  struct Case {
    std::string name;
    std::function<std::vector<UniqueFd>(Run&)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"budget spent",
       [](Run& r) {
         // The budget began 2 s ago and lasts 1 s, so it is already used up before the job looks
         // at it.
         r.budget = {std::chrono::steady_clock::now() - std::chrono::seconds(2), std::chrono::seconds(1)};
         return std::vector<UniqueFd>{};
       },
       "budget"},
      {"stop flag",
       [](Run& r) {
         r.stop = true;
         return std::vector<UniqueFd>{};
       },
       "drain"},
      {"channel draining",
       [](Run& r) {
         // The ticket is admitted before the drain begins, so the job holds a valid ticket for a
         // channel that is now draining.
         r.ticket = *admit_channel_work(safe_id("c1"), std::nullopt);
         EXPECT_TRUE(begin_channel_drain(safe_id("c1")));
         return std::vector<UniqueFd>{};
       },
       "drain"},
      {"cooldown",
       [this](Run&) {
         // The cooldown ends 600 s from now, so it is still in force while the job runs.
         set_process_cooldown(*storage.state, Cooldown{now_unix() + 600, "retry_after", 429, 1, now_unix()});
         return std::vector<UniqueFd>{};
       },
       "cooldown"},
      {"staging held",
       [this](Run&) {
         std::vector<UniqueFd> held;
         // Another holder of the staging lock for sa refuses the job as "locked", and the job does
         // not wait for it.
         held.push_back(hold(dir_lock_path(staging_dir(dir, safe_id("sa")))));
         return held;
       },
       "locked"},
      {"every slot taken",
       [](Run&) {
         std::vector<UniqueFd> held;
         // Holding slots 0 to 3 leaves the job without a transfer slot.
         for (int i = 0; i < 4; ++i) held.push_back(hold(transfer_slot_path(i)));
         return held;
       },
       "slots"},
  };
  // Each case removes the home tree and starts a new service state, so locks and cooldowns from
  // earlier cases cannot leak in; the fds in held stay open until the end of the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(korvel_home(), ec);
    storage.state = new_service_state();
    Run how;
    std::vector<UniqueFd> held = c.arrange(how);
    EXPECT_EQ(reason(run(how)), c.reason);
    // A refused job writes no sync state and never sleeps, so the refusal comes before any wait or
    // write.
    EXPECT_FALSE(fs::exists(dir / ".sync-state.json"));
    EXPECT_EQ(clock.sleeps(), 0);
  }
}

TEST_F(DownloadWorkerTest, ASessionDownloadingElsewhereIsWaitedForUpTo30Seconds) {
  const fs::path download_lock = channel_lock_path(safe_id("download-w1-sa"));
  // The lock is kept in an optional so that reset can release it in the middle of the test.
  std::optional<UniqueFd> elsewhere = hold(download_lock);
  EXPECT_EQ(reason(run({})), "locked");
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(30));
  // 1200 sleeps of 25 ms each add up to exactly the 30 s shown by elapsed.
  EXPECT_EQ(clock.sleeps(), 1200);  // one try every 25 ms

  // Released after 10 s: the job goes on.
  testing::SteppedClock patient;
  patient.on_sleep([&](int sleeps) {
    // Releasing at the 400th sleep means the lock is freed after 400 × 25 ms = 10 s.
    if (sleeps == 400) elsewhere.reset();
  });
  std::atomic<bool> stop{false};
  const std::vector<LinkedSession> rows;
  Run how;
  DownloadContext context{.storage = storage,
                          .link = link,
                          .rows = rows,
                          .dir = dir,
                          .budget = how.budget,
                          .ticket = std::nullopt,
                          .stop = stop,
                          .options = {},
                          .clock = patient};
  // The earlier hold is dropped and taken again, so the second run starts against a hold that the
  // callback then releases.
  elsewhere.reset();
  elsewhere = hold(download_lock);
  EXPECT_EQ(reason(run_download_job(context, job)), "promoted");
  // Exactly 400 sleeps shows the job goes on at the first try after the release, without waiting
  // longer.
  EXPECT_EQ(patient.sleeps(), 400);
}

TEST_F(DownloadWorkerTest, APromotionWritesTheRecordsButNotTheSyncedTime) {
  // A synced_at value written earlier must come through the promotion unchanged.
  put(channel_manifest_path(dir), R"({"synced_at_unix":123.5})");
  const double before = now_unix();
  DownloadOutcome outcome = run({});  // no session row: the client is unknown
  auto* promoted = std::get_if<DownloadOutcome::Promoted>(&outcome.value);
  ASSERT_TRUE(promoted) << reason(outcome);
  // Without a session row the client reads as unknown and the time prefix is all zeros, followed
  // by the session id.
  EXPECT_EQ(promoted->file, "00000000T000000Z__unknown__sa.jsonl");
  EXPECT_EQ(promoted->transferred, 16u);
  EXPECT_EQ(slurp(dir / promoted->file), "{\"type\":\"user\"}\n");
  // The staging directory is removed once its file has been promoted.
  EXPECT_FALSE(fs::exists(staging_dir(dir, safe_id("sa"))));

  // A missing state file becomes an empty state, and then the lookup below fails.
  SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
  EXPECT_EQ(state.version, kSyncStateVersion);
  const ObjectState& object = state.objects.at("sessions/sa.jsonl");
  EXPECT_EQ(object.etag, job.layout_tag);
  EXPECT_EQ(object.layout, (CommittedLayout{1, job.segments}));
  EXPECT_GE(object.materialized_unix, before);
  Json manifest = *json::parse(slurp(channel_manifest_path(dir)));
  // Only updated_at is refreshed; synced_at keeps its earlier value.
  EXPECT_EQ(manifest["synced_at_unix"], 123.5);
  EXPECT_GE(manifest["updated_at_unix"].get<double>(), before);
}

}  // namespace
}  // namespace korvel
