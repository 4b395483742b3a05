// A live channel sync against a scripted backend and storage: downloads
// promoted into the mirror, failures scheduled for retry or parked, purges
// finished only for a draining channel, staging left by sessions that are
// gone, and the machine sync lock free whenever the sync waits.
#include "sync/channel_sync.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "foundation/channel_epochs.hpp"
#include "foundation/health.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "sync/cursors.hpp"
#include "sync/lock_probe.hpp"
#include "sync/sync_backend.hpp"
#include "sync/tick.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

// Read once when the test binary starts; slurp yields "" if the file cannot be read, and its size
// feeds the byte counts expected below.
const std::string kTranscript =
    slurp(fs::path(KORVEL_SOURCE_DIR) / "tests/unit/facts/data/claude_session.jsonl");
// The mirror name sa's transcript is expected under, both after a download and after the legacy
// rename of sa.jsonl.
constexpr std::string_view kAnnName = "20250601T095900Z__claude-code__ann-s1.jsonl";

class ChannelSyncTest : public testing::SyncBackendTest {
 protected:
  // Each test starts from these rows and may replace them before it syncs.
  void SetUp() override {
    SyncBackendTest::SetUp();
    // sa and sx belong to u2, while sb belongs to u1, the user every sync here runs as, and
    // carries a path under the scratch home.
    sessions = {session_row("sa", "u2", "ann-s1"), session_row("sx", "u2", "x-s1"),
                session_row("sb", "u1", "bob-s1", (home_.path() / "bob.jsonl").string())};
    // Only sa has a published view, so sb, though linked, never has anything to download; sx is
    // linked only where a test adds it.
    channels["c1"].links = rows({link_row("sa"), link_row("sb")});
    channels["c1"].views = rows({published_view("sa", kTranscript)});
  }

  const fs::path dir = channel_mirror_dir(safe_id("c1"));
  // Every sync in one test gets this budget, counted from when the fixture was built.
  TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
  std::optional<LifecycleClaim> no_claim;

  // Each call runs one channel sync of c1 as u1 with a fresh client and workspace pass handle.
  Result<ChannelSyncResult> sync(TickOrigin origin = TickOrigin::Foreground,
                                 const std::optional<LifecycleClaim>& claim = std::nullopt) {
    ApiClient c = client();
    WorkspacePassHandle pass;
    auto result = sync_channel(
        c, link_in("c1"),
        {.user_id = "u1", .origin = origin, .budget = budget, .claim = claim, .workspace = pass});
    if (result) result->lock.reset();  // the caller's part: the next sync needs it
    return result;
  }

  // Counts every storage request so far; tests compare it before and after a sync to show that the
  // sync read nothing from storage.
  std::size_t storage_reads() const {
    return std::ranges::count_if(requests(), [](const auto& r) { return r.target.starts_with("/storage/"); });
  }
};

TEST_F(ChannelSyncTest, DownloadsIntoTheMirrorAndNeverHoldsTheLockWhileWaiting) {
  // Adding sx gives two downloads to wait on.
  channels["c1"].links = rows({link_row("sa"), link_row("sx"), link_row("sb")});
  // sx's view is the 3 bytes "{}\n", which is where the + 3 in the transfer totals comes from.
  channels["c1"].views = rows({published_view("sa", kTranscript), published_view("sx", "{}\n")});
  // Both downloads wait in storage until the channel sync has been probed
  // while it waits for its workers: none of them can be publishing then.
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  bool probed = false;
  // Each storage read blocks until the probe has run; the 60 s bound keeps the test from hanging
  // if it never does.
  before_storage_read = [&] {
    std::unique_lock lock(gate_mutex);
    gate_open.wait_for(lock, std::chrono::seconds(60), [&] { return probed; });
  };
  testing::SyncLockProbe probe;
  TickOptions options;
  options.budget = budget;
  // check records whether the machine sync lock is free at this point; only then is the gate
  // opened, so the workers are still blocked in storage when it is recorded.
  options.probe = [&, check = probe.probe()] {
    check();
    std::lock_guard lock(gate_mutex);
    probed = true;
    gate_open.notify_all();
  };
  ApiClient c = client();
  // The whole tick is run rather than sync(), so that the probe in the options reaches the channel
  // sync.
  auto outcome = run_sync_tick(c, {link_in("c1")}, "u1", std::move(options));
  ASSERT_TRUE(outcome) << outcome.error().error.text();

  ASSERT_EQ(probe.seen().size(), 3u);  // the workers, the pass, the workspace's end
  // Each recorded entry is true only if the lock was free at that probe point.
  for (bool free : probe.seen()) EXPECT_TRUE(free);
  EXPECT_TRUE(testing::sync_lock_free());

  const ChannelSyncReport& r = outcome->reports.at(0);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.remaining.empty());
  EXPECT_EQ(r.downloaded.size(), 2u);
  // Both totals are sa's transcript plus sx's 3 bytes, e.g. a 100-byte transcript gives 103.
  EXPECT_EQ(r.download_transfer, (TransferStats{2, 0, kTranscript.size() + 3, kTranscript.size() + 3}));
  EXPECT_TRUE(r.manifest_updated);
  EXPECT_EQ(slurp(dir / kAnnName), kTranscript);
  EXPECT_EQ(slurp(dir / "20250601T095800Z__claude-code__x-s1.jsonl"), "{}\n");

  SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
  EXPECT_EQ(state.version, kSyncStateVersion);
  const ObjectState& a = state.objects.at("sessions/sa.jsonl");
  // The etag recorded for sa is its layout tag, a generation, a count and 64 hex digits.
  EXPECT_EQ(a.etag, "g1:7:" + std::string(64, 'c'));
  EXPECT_EQ(a.mirror_file, std::string(kAnnName));
  EXPECT_EQ(a.sha256, sha256_hex(kTranscript));
  EXPECT_GT(a.materialized_unix, 0);
  Json manifest = *json::parse(slurp(channel_manifest_path(dir)));
  EXPECT_GT(manifest["synced_at_unix"].get<double>(), 0);
  // The download cursor is saved once the downloads are done.
  EXPECT_FALSE(read_cursors(dir).value_or(Cursors{}).download_after.empty());
  // sa's staging directory goes once its file is promoted into the mirror.
  EXPECT_FALSE(fs::exists(staging_root(dir) / "sa"));

  // sb is this user's own, never published: the channel is not complete.
  auto health = read_channel_health(dir);
  ASSERT_TRUE(health);
  // sa and sx are complete, sb is not, so the channel never counts as clean.
  EXPECT_EQ(health->sessions_complete, 2u);
  EXPECT_EQ(health->sessions_incomplete, 1u);
  EXPECT_GT(health->last_progress_unix, 0);
  EXPECT_EQ(health->last_clean_unix, 0);

  // Nothing changed: nothing is read from storage again.
  const std::size_t reads = storage_reads();
  // The gate is dropped so the second sync does not wait on it.
  before_storage_read = nullptr;
  auto again = sync();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->report.up_to_date, 2u);
  EXPECT_EQ(storage_reads(), reads);
}

TEST_F(ChannelSyncTest, FailedDownloadsWaitLongerEachTimeAndAParkedOneWaitsOutAContinuation) {
  objects.clear();  // the segment is missing in storage
  // The expected back-off in seconds per attempt, reaching a cap of 1800 at the fourth.
  const std::uint32_t waits[] = {30, 120, 600, 1800, 1800};
  // A foreground sync retries at once even though the retry time lies ahead, so attempts rises by
  // one per call.
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // Bracketing the sync with before and after bounds the retry time without depending on how
    // long the sync took, e.g. attempt 3 must land between before + 600 and after + 600.
    const double before = now_unix();
    auto result = sync();
    const double after = now_unix();
    ASSERT_TRUE(result) << result.error().text();
    const ChannelSyncReport& r = result->report;
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("download sa: ")) << r.errors[0];
    // No reason is given for sa, since it is not parked yet.
    EXPECT_EQ(r.remaining, (std::vector<RemainingSession>{{"sa", std::nullopt}}));
    EXPECT_EQ(r.unparked_remaining, 1u);
    auto checkpoint = read_checkpoint(staging_dir(dir, safe_id("sa")));
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->attempts, attempt);
    EXPECT_FALSE(checkpoint->parked);
    EXPECT_GE(checkpoint->next_retry_unix, before + waits[attempt - 1]);
    EXPECT_LE(checkpoint->next_retry_unix, after + waits[attempt - 1]);
    EXPECT_EQ(r.earliest_retry_unix, checkpoint->next_retry_unix);
    EXPECT_FALSE(r.manifest_updated);
  }

  // Bytes that are not the snapshot: a failure no retry can cure.
  objects["sessions/sa.g00000001.s00000001"] = std::string(kTranscript.size(), 'x');
  ASSERT_TRUE(sync());
  auto parked = read_checkpoint(staging_dir(dir, safe_id("sa")));
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->parked);
  EXPECT_EQ(parked->next_retry_unix, 0);
  EXPECT_EQ(parked->last_fault->code, "integrity_sha");
  EXPECT_FALSE(fs::exists(dir / kAnnName));

  // A continuation leaves it parked without asking storage; any other tick
  // tries again, and the snapshot is there now.
  const std::size_t reads = storage_reads();
  // A continuation leaves a parked download alone and still reports it everywhere the counts below
  // look.
  auto held = sync(TickOrigin::Continuation);
  ASSERT_TRUE(held);
  EXPECT_EQ(storage_reads(), reads);
  EXPECT_EQ(held->report.remaining, (std::vector<RemainingSession>{{"sa", "parked"}}));
  EXPECT_EQ(held->report.remaining_count, 1u);
  EXPECT_EQ(held->report.waiting_obligations, 1u);
  EXPECT_EQ(held->report.faults.size(), 1u);
  EXPECT_EQ(held->report.obligation_faults.size(), 1u);
  EXPECT_EQ(held->report.parked_transfers, 1u);

  // Calling published_view again puts sa's snapshot back in storage.
  published_view("sa", kTranscript);
  // A background tick, unlike a continuation, retries the parked download.
  auto retried = sync(TickOrigin::Background);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->report.errors.empty());
  EXPECT_EQ(slurp(dir / kAnnName), kTranscript);
}

// One refusal, one class: the download's checkpoint, the report and the
// channel's health all class it by the answer, never by the server's words.
TEST_F(ChannelSyncTest, ARefusedDownloadHasOneClassWhereverItIsRecorded) {
  // The body mentions a database code, but the class must come from the 500 status alone.
  storage_refusal = testing::Reply{500, {}, R"({"message":"duplicate [code 23505] here"})"};
  auto result = sync();
  ASSERT_TRUE(result) << result.error().text();
  const ChannelSyncReport& r = result->report;
  ASSERT_EQ(r.errors.size(), 1u);
  // The server's words are kept in the error line even though they do not decide the class.
  EXPECT_NE(r.errors[0].find("[code 23505]"), std::string::npos) << r.errors[0];
  const ErrorClass http_500{"http", "500"};
  EXPECT_EQ(first_error_class(r), http_500);
  auto checkpoint = read_checkpoint(staging_dir(dir, safe_id("sa")));
  ASSERT_TRUE(checkpoint && checkpoint->last_fault);
  EXPECT_EQ((ErrorClass{checkpoint->last_fault->cls, checkpoint->last_fault->code}), http_500);
  auto health = read_channel_health(dir);
  ASSERT_TRUE(health && health->last_error);
  EXPECT_EQ((ErrorClass{health->last_error->cls, health->last_error->code}), http_500);
}

TEST_F(ChannelSyncTest, OnlyADrainingChannelHasItsPurgeFinished) {
  // A file of the user's in the mirror: each refused sync must leave it, and only a finished purge
  // removes it.
  put(dir / "keep.txt", "mine");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<LifecycleClaim> claim;
    std::string skipped;
    std::string error;  // the start of the one error line, or empty
  };
  const std::vector<Case> refusals = {
      {"a reset in progress", [] { put(reset_marker_path(), "{}"); }, std::nullopt, "draining",
       "admission refused: local reset is in progress"},
      {"a reset in progress while draining",
       [] {
         put(reset_marker_path(), "{}");
         // This case leaves c1 draining, which is the state the sync after the loop finishes.
         ASSERT_TRUE(begin_channel_drain(safe_id("c1")));
       },
       std::nullopt, "draining", "admission refused: local reset is in progress"},
      {"a claim of another lifecycle", [] {}, LifecycleClaim{std::string(32, 'f'), 1.0}, "stale_lifecycle",
       ""},
  };
  // The current lifecycle must exist for the claim above to count as another one.
  ASSERT_TRUE(current_lifecycle_id());
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto result = sync(TickOrigin::Foreground, c.claim);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->report.skipped, c.skipped);
    if (c.error.empty())
      EXPECT_TRUE(result->report.errors.empty());
    else
      EXPECT_TRUE(result->report.errors.at(0).starts_with(c.error)) << result->report.errors.at(0);
    EXPECT_EQ(slurp(dir / "keep.txt"), "mine");
    EXPECT_EQ(read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{}).epoch, 0u);
    // Each refusal happens before any request is made.
    EXPECT_TRUE(requests().empty());
    std::error_code ec;
    // The marker is removed so the next case starts without it; ec absorbs the case where none was
    // planted.
    fs::remove(reset_marker_path(), ec);
  }

  // Left draining by a purge that did not finish: this sync finishes it.
  ASSERT_TRUE(read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{}).draining);
  auto result = sync();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->report.skipped, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "keep.txt"));
  EXPECT_EQ(slurp(dir / kAnnName), kTranscript);
  ChannelLifecycle lifecycle = read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{});
  // The finished purge advances the epoch from 0 to 1 and clears draining.
  EXPECT_EQ(lifecycle.epoch, 1u);
  EXPECT_FALSE(lifecycle.draining);
}

TEST_F(ChannelSyncTest, TheStagingOfSessionsThatLeftGoesAtTheEnd) {
  DownloadJob job{safe_id("gone")};
  job.layout_tag = "g1:1:x";
  auto parked = [&](const std::string& id) {
    Checkpoint c = new_checkpoint("b", "w1", "c1", 1, job);
    c.session_id = id;
    c.parked = true;
    // Only sa would get the layout etag of the published view; the others keep the job's tag.
    c.layout_etag = id == "sa" ? "g1:7:" + std::string(64, 'c') : c.layout_etag;
    ASSERT_TRUE(save_checkpoint(staging_dir(dir, safe_id(id)), c));
  };
  // gone has neither a session row nor a view, so its staging is removed; sb is still linked, so
  // its checkpoint stays.
  parked("gone");  // left the channel: no row, no view
  parked("sb");    // linked, nothing to download now
  // A link planted among the entries is no session's staging to remove.
  testing::TempDir outside(false);
  put(outside.path() / "precious", "x");
  fs::create_directories(staging_root(dir));
  // The sync must not follow this link into the directory outside.
  fs::create_directory_symlink(outside.path(), staging_root(dir) / "planted");

  auto result = sync();
  ASSERT_TRUE(result);
  EXPECT_FALSE(fs::exists(staging_root(dir) / "gone"));
  EXPECT_TRUE(read_checkpoint(staging_dir(dir, safe_id("sb"))));
  EXPECT_EQ(slurp(outside.path() / "precious"), "x");
  // Only sb's parked checkpoint is left to count once gone's staging is removed.
  EXPECT_EQ(result->report.parked_transfers, 1u);  // sb's
  EXPECT_EQ(read_channel_health(dir)->parked, 1u);
}

TEST_F(ChannelSyncTest, LegacyFilesAreRenamedOnDisk) {
  // The old flat name plus a state entry whose etag and size match is enough to rename the file
  // without downloading it.
  put(dir / "sa.jsonl", kTranscript);
  SyncState state;
  ObjectState& legacy = state.objects["sessions/sa.jsonl"];
  legacy.etag = "g1:7:" + std::string(64, 'c');
  legacy.size = kTranscript.size();
  put(sync_state_path(dir), encode_sync_state(state));
  auto result = sync();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->report.legacy_renames, std::vector<std::string>{"sa.jsonl -> " + std::string(kAnnName)});
  EXPECT_EQ(result->report.up_to_date, 1u);
  EXPECT_TRUE(result->report.downloaded.empty());
  EXPECT_FALSE(fs::exists(dir / "sa.jsonl"));
  EXPECT_EQ(slurp(dir / kAnnName), kTranscript);
  EXPECT_EQ(
      read_sync_state(sync_state_path(dir)).value_or(SyncState{}).objects.at("sessions/sa.jsonl").mirror_file,
      std::string(kAnnName));
  // The rename uses only the local file, so nothing is read from storage.
  EXPECT_EQ(storage_reads(), 0u);
}

}  // namespace
}  // namespace korvel
