// The live tick over channel syncs that tests script: its channel order
// and workspace groups, deferred channels, failures, the tick cursor, and
// the machine sync lock, which it never holds while it waits.
#include "sync/tick.hpp"

#include <gtest/gtest.h>

#include "backend/cooldown.hpp"
#include "foundation/health.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "support/stepped_clock.hpp"
#include "sync/lock_probe.hpp"
#include "sync/sync_backend.hpp"
#include "sync/tick_bookkeeping.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class TickTest : public testing::SyncBackendTest {
 protected:
  // What each scripted channel sync does, by channel id.
  std::map<std::string, CommandError> failing;
  std::vector<std::string> synced;  // channel ids, in call order
  std::vector<bool> got_lock;       // whether each call was handed the lock
  testing::SyncLockProbe probe;

  // A channel sync that behaves as the real one does with the lock: gives
  // up what it was handed before its downloads and ends holding the lock
  // of its finishing section.
  ChannelSyncFn scripted() {
    return [this](ApiClient&, const SessionLink& link, ChannelSyncArgs args) -> Result<ChannelSyncResult> {
      synced.push_back(link.channel_id.str());
      got_lock.push_back(args.lock && args.lock->held());
      args.lock.reset();
      args.workspace.join(args.probe);
      if (auto f = failing.find(link.channel_id.str()); f != failing.end()) return std::unexpected(f->second);
      auto finishing = acquire_sync_lock("sync finalize", 0);
      if (!finishing) return std::unexpected(finishing.error());
      ChannelSyncReport report;
      report.channel_id = link.channel_id.str();
      return ChannelSyncResult{std::move(report), std::move(*finishing)};
    };
  }

  TickOptions live(std::chrono::steady_clock::duration limit = kTickBudget) {
    TickOptions options;
    options.budget = {std::chrono::steady_clock::now(), limit};
    options.lock_wait_secs = 0;
    options.sync_channel = scripted();
    options.probe = probe.probe();
    return options;
  }

  std::vector<std::string> report_ids(const TickOutcome& outcome) {
    std::vector<std::string> ids;
    for (const ChannelSyncReport& r : outcome.reports) ids.push_back(r.channel_id);
    return ids;
  }

  void expect_lock_free_at_every_wait() {
    for (bool free : probe.seen()) EXPECT_TRUE(free);
    EXPECT_TRUE(testing::sync_lock_free());
  }
};

TEST_F(TickTest, ChannelsRunAfterTheCursorWorkspaceByWorkspace) {
  // A1, B1, A2 interleaved; the cursor names A1, so B1 comes first and
  // workspace B runs before workspace A.
  std::vector<SessionLink> links = {link_in("a1", "wa"), link_in("b1", "wb"), link_in("a2", "wa")};
  ASSERT_TRUE(write_tick_cursor("a1"));
  ApiClient c = client();
  auto outcome = run_sync_tick(c, links, "u1", live());
  ASSERT_TRUE(outcome) << outcome.error().error.text();
  EXPECT_EQ(synced, (std::vector<std::string>{"b1", "a2", "a1"}));
  EXPECT_EQ(report_ids(*outcome), synced);
  EXPECT_EQ(slurp(tick_cursor_path()), R"({"after":"a1"})");
  // Each workspace starts by taking the lock, each later channel takes
  // back the one its predecessor finished with.
  EXPECT_EQ(got_lock, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(probe.seen().size(), 5u);  // every channel's join and every workspace's end
  expect_lock_free_at_every_wait();

  // The cursor naming the last channel, or one no link has, keeps the order.
  for (const char* after : {"a2", "gone"}) {
    SCOPED_TRACE(after);
    ASSERT_TRUE(write_tick_cursor(after));
    synced.clear();
    ASSERT_TRUE(run_sync_tick(c, links, "u1", live()));
    EXPECT_EQ(synced, (std::vector<std::string>{"a1", "a2", "b1"}));
  }
  EXPECT_EQ(slurp(tick_cursor_path()), R"({"after":"b1"})");
}

TEST_F(TickTest, ACooldownDefersEveryChannelAndGivesUpTheCallersLock) {
  std::vector<SessionLink> links = {link_in("a1"), link_in("a2")};
  ApiClient c = client();
  const double until = now_unix() + 600;
  set_process_cooldown(*c.state, Cooldown{until, "retry_after", 429, 1, now_unix()});
  TickOptions options = live();
  auto lock = try_sync_lock(0, "sync");
  ASSERT_TRUE(lock && *lock);
  options.lock = std::move(**lock);

  auto outcome = run_sync_tick(c, links, "u1", std::move(options));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(synced.empty());
  ASSERT_EQ(outcome->reports.size(), 2u);
  for (const ChannelSyncReport& r : outcome->reports) {
    EXPECT_EQ(r.skipped, "cooldown");
    EXPECT_EQ(r.cooldown_until_unix, until);
    EXPECT_EQ(r.mirror_path, channel_mirror_dir(testing::safe_id(r.channel_id)).string());
  }
  EXPECT_FALSE(fs::exists(tick_cursor_path()));
  EXPECT_FALSE(fs::exists(mirror_root()));  // no store prepared, no health touched
  expect_lock_free_at_every_wait();
}

TEST_F(TickTest, ABudgetSpentAfterTheFirstChannelDefersTheRest) {
  std::vector<SessionLink> links = {link_in("a1"), link_in("a2", "wb"), link_in("a3")};
  ApiClient c = client();
  auto outcome = run_sync_tick(c, links, "u1", live(std::chrono::seconds(0)));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->budget_spent);
  EXPECT_EQ(synced, std::vector<std::string>{"a1"});
  EXPECT_EQ(report_ids(*outcome), (std::vector<std::string>{"a1", "a3", "a2"}));
  EXPECT_EQ(outcome->reports[1].skipped, "budget");
  EXPECT_EQ(outcome->reports[2].skipped, "budget");
  EXPECT_EQ(outcome->reports[2].cooldown_until_unix, 0);
  EXPECT_EQ(slurp(tick_cursor_path()), R"({"after":"a1"})");
  expect_lock_free_at_every_wait();
}

TEST_F(TickTest, FailuresEndTheTickAndSayWhoseHealthTookThem) {
  ApiClient c = client();
  struct Case {
    std::string name;
    std::vector<SessionLink> links;
    std::function<void()> arrange;
    std::string error;
    std::vector<std::string> health_recorded;
    std::optional<std::string> cursor;
  };
  std::vector<SessionLink> no_bucket = {link_in("a1", "wa"), link_in("b1", "wb"), link_in("b2", "wb")};
  no_bucket[1].store_bucket_id.clear();
  no_bucket[2].store_bucket_id.clear();
  std::optional<UniqueFd> elsewhere;  // the machine sync lock as another process holds it
  const std::vector<Case> cases = {
      {"a workspace without a store bucket",
       no_bucket,
       [] {},
       "the workspace names no store bucket; the server is older than this Korvel",
       {"b1", "b2"},
       "a1"},
      {"a channel sync that fails",
       {link_in("a1"), link_in("a2"), link_in("a3")},
       [this] { failing.emplace("a2", CommandError::api("views broke")); },
       "views broke",
       {"a2"},
       "a1"},
      {"the lock busy at a workspace's start",
       {link_in("a1")},
       [&] {
         elsewhere = std::move(*open_lock_file(sync_lock_path(), 0666));
         ASSERT_TRUE(*try_lock(elsewhere->get(), LockKind::Exclusive));
       },
       "the machine sync lock stayed busy for 0s (",
       {},
       std::nullopt},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::error_code ec;
    fs::remove_all(korvel_home(), ec);
    failing.clear();
    synced.clear();
    t.arrange();
    auto outcome = run_sync_tick(c, t.links, "u1", live());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().error.text().starts_with(t.error)) << outcome.error().error.text();
    EXPECT_EQ(outcome.error().health_recorded, t.health_recorded);
    for (const std::string& channel : t.health_recorded) {
      auto health = read_channel_health(channel_mirror_dir(testing::safe_id(channel)));
      ASSERT_TRUE(health);
      EXPECT_EQ(health->consecutive_failures, 1u);
      EXPECT_TRUE(health->last_error);
    }
    if (t.cursor)
      EXPECT_EQ(read_tick_cursor(), t.cursor);
    else
      EXPECT_FALSE(fs::exists(tick_cursor_path()));
    elsewhere.reset();
    expect_lock_free_at_every_wait();
  }
}

TEST_F(TickTest, TheLockTakenByAnotherProcessBetweenChannelsEndsTheTick) {
  std::vector<SessionLink> links = {link_in("a1"), link_in("a2")};
  std::optional<UniqueFd> elsewhere;
  TickOptions options = live();
  // The pass's finalize section waits for the other process on this clock:
  // its 90 s run out without real time passing.
  testing::SteppedClock clock;
  options.pass.clock = clock;
  options.probe = {};  // a probe would wait for the other process's lock
  options.sync_channel = [&](ApiClient&, const SessionLink& link,
                             ChannelSyncArgs args) -> Result<ChannelSyncResult> {
    synced.push_back(link.channel_id.str());
    args.lock.reset();
    // The pass may take the lock first for its short finalize section.
    elsewhere = std::move(*open_lock_file(sync_lock_path(), 0666));
    EXPECT_TRUE(*try_lock_until(elsewhere->get(), LockKind::Exclusive, 30, std::chrono::milliseconds(1)));
    return ChannelSyncResult{{}, std::nullopt};
  };
  ApiClient c = client();
  auto outcome = run_sync_tick(c, links, "u1", std::move(options));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(synced, std::vector<std::string>{"a1"});
  EXPECT_TRUE(outcome.error().health_recorded.empty());
  EXPECT_FALSE(fs::exists(tick_cursor_path()));
  elsewhere.reset();
  EXPECT_TRUE(testing::sync_lock_free());
}

TEST_F(TickTest, AnUnrecordedCooldownIsTheFirstReportsLastError) {
  std::vector<SessionLink> links = {link_in("a1"), link_in("a2")};
  ApiClient c = client();
  note_cooldown_unrecorded(*c.state, Cooldown{now_unix() - 1, "backoff", 503, 1, now_unix() - 2},
                           CommandError::other("disk full"));
  auto outcome = run_sync_tick(c, links, "u1", live());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->reports.size(), 2u);
  ASSERT_EQ(outcome->reports[0].errors.size(), 1u);
  EXPECT_EQ(outcome->reports[0].errors[0], cooldown_note(*c.state)->text);
  EXPECT_EQ(first_error_class(outcome->reports[0]), (ErrorClass{"local_io", std::nullopt}));
  EXPECT_TRUE(outcome->reports[1].errors.empty());
}

TEST_F(TickTest, NoLinksReleaseTheCallersLockAndWriteNothing) {
  auto lock = try_sync_lock(0, "sync");
  ASSERT_TRUE(lock && *lock);
  TickOptions options = live();
  options.lock = std::move(**lock);
  ApiClient c = client();
  auto outcome = run_sync_tick(c, {}, "u1", std::move(options));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reports.empty());
  EXPECT_FALSE(fs::exists(tick_cursor_path()));
  EXPECT_TRUE(testing::sync_lock_free());
}

}  // namespace
}  // namespace korvel
