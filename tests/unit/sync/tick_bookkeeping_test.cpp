// What a tick records besides its reports: the cursor, a failed attempt in
// a channel's health, and a deferred channel's staging counters; and the
// staging scan the end of a channel sync shares.
#include "sync/tick_bookkeeping.hpp"

#include <gtest/gtest.h>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "store/obligation.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "sync/finalize.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

// A parked download checkpoint; its 5 is the oldest staged time the deferral test expects, being
// older than the uploads' pinned 7.
Checkpoint parked_download(const std::string& session) {
  DownloadJob job{safe_id(session)};
  Checkpoint c = new_checkpoint("b", "w1", "c1", 5, job);
  c.parked = true;
  return c;
}

// A parked upload obligation pinned at 7, whose source is a transcript path named after the
// session.
Obligation parked_upload(const std::string& session) {
  Obligation o;
  o.session_id = session;
  o.source = "/t/" + session + ".jsonl";
  o.pinned_unix = 7;
  o.parked = true;
  return o;
}

// The c1 link in w1 with store bucket b, used by the deferral test.
SessionLink link_c1() {
  SessionLink link{safe_id("c1"), "general", safe_id("w1")};
  link.store_bucket_id = "b";
  return link;
}

// The cursor file holds exactly {"after":"<id>"}. An empty text, an array, a non-string after or a
// different key all read as no cursor.
TEST(TickBookkeeping, TheCursorIsOneCompactObject) {
  testing::TempDir home;
  EXPECT_EQ(read_tick_cursor(), std::nullopt);
  ASSERT_TRUE(write_tick_cursor("abc"));
  EXPECT_EQ(slurp(tick_cursor_path()), R"({"after":"abc"})");
  EXPECT_EQ(read_tick_cursor(), "abc");
  for (const char* broken : {"", "[]", R"({"after":7})", R"({"before":"abc"})"}) {
    put(tick_cursor_path(), broken);
    EXPECT_EQ(read_tick_cursor(), std::nullopt) << broken;
  }
}

// A cursor that could not be written says so; the tick then starts at its
// first channel next time.
TEST(TickBookkeeping, AFailedCursorWriteIsReported) {
  testing::TempDir home;
  // A directory in the cursor file's place makes the write fail, and the failure shows as false.
  std::filesystem::create_directories(tick_cursor_path());
  EXPECT_FALSE(write_tick_cursor("abc"));
}

// Ids that are too long (65 characters) or that hold a slash, dot or underscore are refused, and
// nothing is created under the mirror root for them.
TEST(TickBookkeeping, AFailedTickIsOneMoreFailedAttempt) {
  testing::TempDir home;
  const CommandError error = CommandError::transfer(Fault{"cut", "network", "reset"});
  for (const std::string& bad :
       {std::string(65, 'a'), std::string("a/b"), std::string("a.b"), std::string("a_b")}) {
    EXPECT_FALSE(record_tick_health(bad, error, std::nullopt)) << bad;
  }
  EXPECT_FALSE(fs::exists(mirror_root()));

  const fs::path dir = channel_mirror_dir(safe_id("c1"));
  // After the first failure, consecutive_failures is 1, the counts are zero, and the class is the
  // Fault's "network".
  ASSERT_TRUE(record_tick_health("c1", error, std::nullopt));
  auto health = read_channel_health(dir);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->consecutive_failures, 1u);
  EXPECT_EQ(health->sessions_complete, 0u);
  EXPECT_EQ(health->parked, 0u);
  EXPECT_EQ(health->last_error->cls, "network");

  // Counts carry over; the same cause twice is counted as such.
  ASSERT_TRUE(record_channel_health(dir, HealthAttempt{std::nullopt, 4, 2, 1, true, false}, 10));
  ASSERT_TRUE(record_tick_health("c1", error, std::nullopt));
  health = read_channel_health(dir);
  EXPECT_EQ(health->consecutive_failures, 2u);
  EXPECT_EQ(health->same_cause_failures, 2u);
  EXPECT_EQ((std::tuple{health->sessions_complete, health->sessions_incomplete, health->parked}),
            (std::tuple{4u, 2u, 1u}));

  // Neither while a reset is under way nor while the channel drains.
  put(reset_marker_path(), "{}");
  EXPECT_FALSE(record_tick_health("c2", error, std::nullopt));
  fs::remove(reset_marker_path());
  ASSERT_TRUE(begin_channel_drain(safe_id("c2")));
  EXPECT_FALSE(record_tick_health("c2", error, std::nullopt));
  EXPECT_FALSE(fs::exists(channel_mirror_dir(safe_id("c2"))));
}

TEST(TickBookkeeping, ADeferredChannelWithAFaultCountsItsStaging) {
  testing::TempDir home;
  const fs::path dir = channel_mirror_dir(safe_id("c1"));
  const fs::path store = workspace_store_dir(safe_id("w1"));
  ASSERT_TRUE(save_checkpoint(staging_dir(dir, safe_id("sa")), parked_download("sa")));
  ASSERT_TRUE(save_obligation(staging_dir(store, safe_id("sb")), parked_upload("sb")));
  ASSERT_TRUE(save_obligation(staging_dir(store, safe_id("sz")), parked_upload("sz")));  // not linked here
  WorkspacePlanning planning;
  planning.rows_by_channel["c1"] = {LinkedSession{safe_id("sb")},
                                    LinkedSession{safe_id("sz"), "", "", "", {}, {}, "t"}};
  WorkspacePassHandle pass(std::move(planning));

  // A budget deferral with no faults stages nothing and writes no health file.
  ChannelSyncReport quiet;
  quiet.skipped = "budget";
  defer_channel(pass, quiet, link_c1(), std::nullopt);
  EXPECT_EQ(quiet.staged_count, 0u);
  EXPECT_FALSE(read_channel_health(dir));

  // With a fault, the staged count of 2 is sa's checkpoint in the mirror plus sb's obligation in
  // the store; sz's obligation is left out. The oldest staged time is min(5, 7) = 5, and the
  // health takes the fault's class "rpc".
  ChannelSyncReport faulted = quiet;
  faulted.session_faults.push_back({"sb", FaultRecord{"rpc", "PL003", "refused", 9}});
  faulted.remaining = {{"sb", std::nullopt}, {"sc", "slots"}};
  faulted.uploaded = {"sd"};
  defer_channel(pass, faulted, link_c1(), std::nullopt);
  EXPECT_EQ(faulted.parked_transfers, 2u);
  EXPECT_EQ(faulted.staged_count, 2u);
  EXPECT_EQ(faulted.staged_parked, 2u);
  EXPECT_EQ(faulted.staged_oldest_unix, 5);
  EXPECT_TRUE(faulted.errors.empty());
  auto health = read_channel_health(dir);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->last_error->cls, "rpc");
  EXPECT_EQ(health->sessions_incomplete, 2u);
  EXPECT_EQ(health->parked, 2u);
  EXPECT_GT(health->last_progress_unix, 0);

  // A mirror directory that cannot be made ends as the report's last error.
  const fs::path blocked = channel_mirror_dir(safe_id("c9"));
  // A plain file where c9's mirror directory goes makes recording fail. defer_channel then appends
  // exactly one error prefixed "health: " rather than failing.
  put(blocked, "a file where the directory goes");
  SessionLink c9 = link_c1();
  c9.channel_id = safe_id("c9");
  ChannelSyncReport failing = faulted;
  failing.errors.clear();
  defer_channel(pass, failing, c9, std::nullopt);
  ASSERT_EQ(failing.errors.size(), 1u);
  EXPECT_TRUE(failing.errors[0].starts_with("health: ")) << failing.errors[0];
}

// scan_staging counts staging directories: "both" holds two records but counts once, and the plain
// file counts not at all, giving 2. A non-null set keeps only the sessions it lists, and a missing
// directory gives 0.
TEST(Finalize, AParkedEntryCountsOnceAndOnlyDirectoriesCount) {
  testing::TempDir home;
  const fs::path dir = home.path() / "d";
  ASSERT_TRUE(save_checkpoint(staging_dir(dir, safe_id("both")), parked_download("both")));
  ASSERT_TRUE(save_obligation(staging_dir(dir, safe_id("both")), parked_upload("both")));
  ASSERT_TRUE(save_obligation(staging_dir(dir, safe_id("up")), parked_upload("up")));
  put(staging_root(dir) / "plain", "{}");
  EXPECT_EQ(scan_staging(dir, nullptr), 2u);
  const std::set<std::string> none, up = {"up"};
  EXPECT_EQ(scan_staging(dir, &none), 0u);
  EXPECT_EQ(scan_staging(dir, &up), 1u);
  EXPECT_EQ(scan_staging(home.path() / "missing", nullptr), 0u);
}

}  // namespace
}  // namespace korvel
