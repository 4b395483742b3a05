// The dry-run road of a tick: workspace groups, the channel plan with its
// mirror checks and legacy renames, and nothing changed on disk.
#include "sync/tick.hpp"

#include <gtest/gtest.h>

#include "foundation/state_paths.hpp"
#include "sync/sync_backend.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Facts test data; its Claude session transcript serves as sa's legacy mirror file.
const fs::path kFacts = fs::path(KORVEL_SOURCE_DIR) / "tests/unit/facts/data";

// A dry-run foreground tick whose budget starts now and runs the full tick budget.
TickOptions dry_run() {
  return {true, TickOrigin::Foreground, {std::chrono::steady_clock::now(), kTickBudget}};
}

// Every file under dir with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directories map to "<dir>", so the before and after comparison also catches a directory being
  // created or removed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    files[entry.path().string()] = entry.is_regular_file() ? slurp(entry.path()) : "<dir>";
  return files;
}

class TickDryRunTest : public testing::SyncBackendTest {
 protected:
  // Three sessions are set up. Only sb belongs to u1, the ticking user, and only sb has a
  // transcript on disk. sx's link is closed. Every channel gets the same links and one following
  // view of sa.
  void SetUp() override {
    SyncBackendTest::SetUp();
    const fs::path transcript = home_.path() / "bob.jsonl";
    put(transcript, "{}\n");
    sessions = {session_row("sa", "u2", "ann-s1"), session_row("sb", "u1", "bob-s1", transcript.string()),
                session_row("sx", "u2", "x-s1")};
    for (const char* c : {"c1", "c2", "c3"}) {
      channels[c].links = rows({link_row("sa"), link_row("sb"), link_row("sx", "2025-06-02T00:00:00Z")});
      channels[c].views = rows({view_row("sa", true)});
    }
  }
};

TEST_F(TickDryRunTest, PlansEachWorkspaceInGroupOrderAndWritesNothing) {
  // The legacy file of sa, a damaged mirror file of sx and a key that would
  // lead outside the directory.
  const fs::path dir = channel_mirror_dir(testing::safe_id("c1"));
  put(dir / "sa.jsonl", slurp(kFacts / "claude_session.jsonl"));
  put(dir / "x.jsonl", "short");
  SyncState state;
  state.version = kSyncStateVersion;
  // The etag is built from the view's generation 1, committed_us 7 and layout digest, which is
  // what lets the renamed sa count as up to date.
  state.objects["sessions/sa.jsonl"].etag = "g1:7:" + std::string(64, 'c');
  // sx records size 99 against a 5-byte file, and sx is the one session expected in mirror_resets.
  state.objects["sessions/sx.jsonl"] = ObjectState{"old", 99, {}, {}, "x.jsonl", {}, 0};
  state.objects["sessions/../../evil.jsonl"].etag = "e";
  put(sync_state_path(dir), encode_sync_state(state));
  const auto before = snapshot(mirror_root());

  // c1 and c3 share w1, so they run together before w2's c2, which gives the report order c1, c3,
  // c2.
  std::vector<SessionLink> links = {link_in("c1", "w1"), link_in("c2", "w2"), link_in("c3", "w1")};
  ApiClient c = client();
  auto outcome = run_sync_tick(c, links, "u1", dry_run());
  ASSERT_TRUE(outcome) << outcome.error().error.text();
  EXPECT_TRUE(outcome->dry_run);
  ASSERT_EQ(outcome->reports.size(), 3u);
  EXPECT_EQ(outcome->reports[0].channel_id, "c1");
  EXPECT_EQ(outcome->reports[1].channel_id, "c3");
  EXPECT_EQ(outcome->reports[2].channel_id, "c2");

  const ChannelSyncReport& r = outcome->reports[0];
  EXPECT_EQ(r.channel_name, "ch-c1");
  EXPECT_EQ(r.workspace_name, "ws-w1");
  EXPECT_EQ(r.mirror_path, dir.string());
  EXPECT_EQ(r.legacy_renames,
            std::vector<std::string>{"sa.jsonl -> 20250601T095900Z__claude-code__ann-s1.jsonl"});
  EXPECT_EQ(r.mirror_resets, std::vector<std::string>{"sx"});
  EXPECT_EQ(r.up_to_date, 1u);  // sa, as renamed
  EXPECT_TRUE(r.downloaded.empty());
  // Only sb is planned for upload: it is the one session owned by u1 with a transcript.
  EXPECT_EQ(r.uploaded, std::vector<std::string>{"sb"});
  EXPECT_TRUE(r.errors.empty());
  // An empty mirror downloads sa.
  EXPECT_EQ(outcome->reports[1].downloaded, std::vector<std::string>{"sa.jsonl"});
  EXPECT_EQ(outcome->reports[1].up_to_date, 0u);

  // The dry run leaves the mirror byte-identical and creates neither a cursor nor a .store
  // directory.
  EXPECT_EQ(snapshot(mirror_root()), before);
  EXPECT_FALSE(fs::exists(home_.home() / "tick-cursor.json"));
  EXPECT_FALSE(fs::exists(mirror_root() / ".store"));
}

// Deleting and frozen links are skipped by their own flags, though a frozen channel still plans
// sa's download. c3's refused views while the channel reads as deleting make it "retired".
TEST_F(TickDryRunTest, ChannelStatesAndRetiredChannels) {
  std::vector<SessionLink> links = {link_in("c1", "w1"), link_in("c2", "w1"), link_in("c3", "w1")};
  links[0].deleting_at = "t";
  links[1].frozen_at = "t";
  channels["c3"].views_status = 403;
  channels["c3"].deleting = true;
  ApiClient c = client();
  auto outcome = run_sync_tick(c, links, "u1", dry_run());
  ASSERT_TRUE(outcome) << outcome.error().error.text();
  ASSERT_EQ(outcome->reports.size(), 3u);
  EXPECT_EQ(outcome->reports[0].skipped, "deleting");
  EXPECT_EQ(outcome->reports[1].skipped, "frozen");
  EXPECT_EQ(outcome->reports[1].downloaded, std::vector<std::string>{"sa.jsonl"});
  EXPECT_EQ(outcome->reports[2].skipped, "retired");

  // Refused views of a live channel fail the tick.
  channels["c3"].deleting = false;
  // With c3 live again, the same 403 fails the whole tick as Denied, and no channel's health is
  // recorded.
  auto failed = run_sync_tick(c, links, "u1", dry_run());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.kind, ErrorKind::Denied);
  EXPECT_TRUE(failed.error().health_recorded.empty());
}

}  // namespace
}  // namespace korvel
