// The workspace reconcile: channels, followed views, this user's sources
// (transcripts and mirror copies) and the missing ones.
#include "sync/reconcile.hpp"

#include <gtest/gtest.h>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "support/file_events.hpp"
#include "sync/sync_backend.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::vector<const SessionLink*> refs(const std::vector<SessionLink>& links) {
  std::vector<const SessionLink*> out;
  for (const auto& l : links) out.push_back(&l);
  return out;
}

class ReconcileTest : public testing::SyncBackendTest {
 protected:
  void SetUp() override {
    SyncBackendTest::SetUp();
    const fs::path transcript = home_.path() / "local-1.jsonl";
    testing::put(transcript, "0123456789");
    sessions = {session_row("mine", "u1", "v-mine", "/nonexistent/t.jsonl"),
                session_row("twice", "u1", "v-twice"), session_row("other1", "u2", "v-other"),
                session_row("local1", "u1", "v-local", transcript.string())};
    channels["c1"].links =
        rows({link_row("mine"), link_row("twice"), link_row("other1"), link_row("local1")});
    channels["c1"].views = rows({view_row("other1", true, 10), view_row("local1", false)});
    channels["c2"].links = rows({link_row("mine"), link_row("twice"), link_row("other1")});
    channels["c2"].views = rows({view_row("other1", true, 99)});
    channels["c3"].links = rows({link_row("other1")});
    channels["c3"].views = rows({view_row("arch-only", true)});
    // Verified copies of "mine": 10 bytes in c1, 12 in c2, 20 in another workspace's mirror.
    plant_copy(channel_mirror_dir(testing::safe_id("c1")), "w1", "mine", "0123456789");
    plant_copy(channel_mirror_dir(testing::safe_id("c2")), "w1", "mine", "0123456789ab");
    plant_copy(channel_mirror_dir(testing::safe_id("c9")), "w2", "mine", "01234567890123456789");
    // A link in the mirror to a directory elsewhere offers nothing.
    plant_copy(home_.path() / "elsewhere", "w1", "mine", "0123456789012345678901234567890");
    fs::create_directory_symlink(home_.path() / "elsewhere", channel_mirror_dir(testing::safe_id("c8")));
    links = {link_in("c1"), link_in("c2"), link_in("c3")};
    links[2].archived_at = "2025-06-01T00:00:00Z";
  }
  std::vector<SessionLink> links;
};

TEST_F(ReconcileTest, DryRunPlansChannelsViewsAndSources) {
  ApiClient c = client();
  auto plan = reconcile_mirrors(c, refs(links), "u1", std::nullopt, ReconcileRun::DryRun);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->channels.size(), 2u);
  EXPECT_EQ(plan->channels[0].link.channel_id.str(), "c1");
  EXPECT_EQ(plan->channels[1].mirror_dir, channel_mirror_dir(testing::safe_id("c2")));
  EXPECT_FALSE(plan->channels[0].ticket || plan->channels[1].ticket);
  EXPECT_EQ(plan->channels[0].rows.size(), 4u);

  // The first channel's view wins; views that do not follow are not planned
  // here; an archived channel contributes nothing.
  ASSERT_EQ(plan->views.size(), 1u);
  EXPECT_EQ(plan->views.at("other1").total_size, 10u);

  // The transcript when it is there; else the largest copy of this workspace.
  ASSERT_EQ(plan->local_sessions.size(), 2u);
  const LocalTranscript& local = plan->local_sessions.at("local1").source;
  EXPECT_EQ(local.size, 10u);
  EXPECT_FALSE(local.sha256);
  const LocalTranscript& copy = plan->local_sessions.at("mine").source;
  EXPECT_EQ(copy.size, 12u);
  EXPECT_EQ(copy.path, channel_mirror_dir(testing::safe_id("c2")) / "mine-copy.jsonl");
  EXPECT_EQ(copy.sha256, "digest-of-mine");
  EXPECT_EQ(plan->missing, (std::vector<MissingSession>{{"twice", "v-twice"}}));
  EXPECT_TRUE(plan->covered_fallbacks.empty());

  // Once a channel follows the session, its copy is no source but covered.
  channels["c2"].views = rows({view_row("other1", true), view_row("mine", true)});
  plan = reconcile_mirrors(c, refs(links), "u1", std::nullopt, ReconcileRun::DryRun);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->covered_fallbacks, std::vector<std::string>{"mine"});
  EXPECT_FALSE(plan->local_sessions.contains("mine"));
  EXPECT_TRUE(plan->views.contains("mine"));
}

TEST_F(ReconcileTest, AdmissionAndRefusedViewsSkipChannels) {
  channels["c1"].views_status = 403;
  links = {link_in("c1"), link_in("c2"), link_in("c4")};
  ASSERT_TRUE(begin_channel_drain(testing::safe_id("c2")));
  ApiClient c = client();
  auto plan = reconcile_mirrors(c, refs(links), "u1", std::nullopt, ReconcileRun::Admitted);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->channels.size(), 1u);
  EXPECT_EQ(plan->channels[0].link.channel_id.str(), "c4");
  ASSERT_TRUE(plan->channels[0].ticket);
  EXPECT_EQ(plan->channels[0].ticket->channel_id, testing::safe_id("c4"));

  // A failure other than an access refusal ends the reconcile.
  channels["c4"].views_status = 500;
  EXPECT_FALSE(reconcile_mirrors(c, refs(links), "u1", std::nullopt, ReconcileRun::Admitted));
}

// "mine" and "twice" have no transcript here and both channels list them:
// the mirrors are looked through once for each session, not once for each
// channel that lists it.
TEST_F(ReconcileTest, LooksThroughTheMirrorsOnceForEachSession) {
  const fs::path c1 = channel_mirror_dir(testing::safe_id("c1"));
  testing::FileEvents opens({c1, channel_mirror_dir(testing::safe_id("c2"))});
  ASSERT_TRUE(opens.watching());
  ApiClient c = client();
  auto plan = reconcile_mirrors(c, refs(links), "u1", std::nullopt, ReconcileRun::DryRun);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->missing, (std::vector<MissingSession>{{"twice", "v-twice"}}));
  EXPECT_EQ(opens.of(sync_state_path(c1)), 2);
  EXPECT_EQ(opens.of(channel_manifest_path(c1)), 2);
}

TEST(DownloadJobs, FromViewRows) {
  StoreLayout layout;
  layout.session_id = "s1";
  layout.generation = 3;
  layout.committed_us = 77;
  layout.layout_sha256 = "ls";
  layout.total_sha256 = "ts";
  layout.total_size = 9;
  layout.segments = {{"s1.g00000003.s00000001", 9, "x"}};
  ChannelView view{layout, testing::safe_id("s1"), true, 0, false, {}};
  DownloadJob job = download_job_from_view(view);
  EXPECT_EQ(job.layout_tag, "g3:77:ls");
  EXPECT_EQ(job.state_key, "sessions/s1.jsonl");
  EXPECT_EQ(job.total_size, 9u);
  EXPECT_TRUE(job.segment_validators.empty());
  view.following = false;
  EXPECT_EQ(download_job_from_view(view).layout_tag, "g3:pin1:ts");
}

}  // namespace
}  // namespace korvel
