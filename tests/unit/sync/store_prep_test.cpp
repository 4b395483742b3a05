// Preparing a workspace's store for a live tick: an unfinished store purge
// finished first, the uploads chosen and ordered after the upload cursor,
// and a token that would run out during the tick refreshed before the pass
// keeps it.
#include "sync/store_prep.hpp"

#include <gtest/gtest.h>

#include "foundation/channel_epochs.hpp"
#include "foundation/state_paths.hpp"
#include "sync/cursors.hpp"
#include "sync/sync_backend.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;

class StorePrepTest : public testing::SyncBackendTest {
 protected:
  void SetUp() override {
    SyncBackendTest::SetUp();
    // Token requests are counted and answered with a new token; every other request goes to the
    // shared route.
    handler = [this](const SeenRequest& r) {
      if (r.target.starts_with("/auth/v1/token")) {
        ++refreshes;
        return grant_reply("fresh-token");
      }
      return route(r);
    };
    // Three sessions of u1, each with a transcript on disk and all linked in c1, give three upload
    // jobs.
    for (const std::string id : {"sa", "sb", "sc"}) {
      put(home_.path() / (id + ".jsonl"), "{}\n");
      sessions.push_back(session_row(id, "u1", "v-" + id, (home_.path() / (id + ".jsonl")).string()));
    }
    channels["c1"].links = rows({link_row("sa"), link_row("sb"), link_row("sc")});
  }

  Result<PreparedWorkspace> prepare() {
    ApiClient c = client();
    const SessionLink link = link_in("c1");
    return prepare_workspace_store(c, {&link}, "u1", TickOrigin::Foreground, std::nullopt);
  }

  int refreshes = 0;
  // The workspace store directory, where the cursors and the sync state file are kept.
  const fs::path store_dir = workspace_store_dir(safe_id("w1"));
};

TEST_F(StorePrepTest, JobsStartAfterTheUploadCursorAndTheStateIsStamped) {
  struct Case {
    std::string after;
    std::vector<std::string> order;
  } cases[] = {{"", {"sa", "sb", "sc"}},
               {"sa", {"sb", "sc", "sa"}},
               {"sc", {"sa", "sb", "sc"}},
               {"gone", {"sa", "sb", "sc"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    // The second field is the upload cursor; the first stays empty.
    put(cursors_path(store_dir), encode_cursors({"", c.after}));
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->planning.job_ids, c.order);
    ASSERT_TRUE(prepared->pass);
    EXPECT_EQ(prepared->pass->upload_after, c.after);
    // Each prepare writes the state file at version 6, readable and writable by its owner only.
    EXPECT_EQ(json::parse(slurp(sync_state_path(store_dir)))->at("version"), 6);
    EXPECT_EQ(testing::mode_of(sync_state_path(store_dir)), 0600);
  }
  // The default token does not run out during the tick, so no case asked for a refresh.
  EXPECT_EQ(refreshes, 0);
}

TEST_F(StorePrepTest, ATokenThatWouldRunOutDuringTheTickIsRefreshedFirst) {
  struct Case {
    double expires_in;
    int refreshes;
    std::string token;
  } cases[] = {{3600, 0, "tok"}, {1700, 1, "fresh-token"}, {30, 1, "fresh-token"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    sign_in(creds("tok", c.expires_in));
    refreshes = 0;
    auto prepared = prepare();
    ASSERT_TRUE(prepared && prepared->pass) << (prepared ? "" : prepared.error().text());
    EXPECT_EQ(refreshes, c.refreshes);
    // The storage and the store credentials both carry the token the pass will keep.
    EXPECT_EQ(prepared->pass->storage.access_token, c.token);
    EXPECT_EQ(prepared->pass->store.session_token, c.token);
  }
}

TEST_F(StorePrepTest, AStoreLeftDrainingIsRemovedAndAWorkspaceWithoutBucketIsRefused) {
  // The store's drain state is kept under a lock id derived from the workspace id.
  const SafeId store_id = store_lock_channel_id(safe_id("w1")).value();
  put(store_dir / "left-behind.txt", "x");
  // A drain left open on the store makes prepare finish the purge before it goes on.
  ASSERT_TRUE(begin_channel_drain(store_id));
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Finishing the purge removed the leftover file, moved the epoch to 1 and cleared the draining
  // flag.
  EXPECT_FALSE(fs::exists(store_dir / "left-behind.txt"));
  EXPECT_EQ(read_channel_lifecycle(store_id).value_or(ChannelLifecycle{}).epoch, 1u);
  EXPECT_FALSE(read_channel_lifecycle(store_id).value_or(ChannelLifecycle{}).draining);

  ApiClient c = client();
  SessionLink link = link_in("c1");
  // Without a bucket id, prepare refuses with the message below instead of going on.
  link.store_bucket_id.clear();
  auto refused = prepare_workspace_store(c, {&link}, "u1", TickOrigin::Foreground, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the workspace names no store bucket; the server is older than this Korvel");
}

}  // namespace
}  // namespace korvel
