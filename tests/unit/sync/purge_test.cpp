// The mirror purge and the local purge on a scratch state home, with the
// locks they wait for held by another process and waits counted on a
// stepped clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/credentials.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "support/held_in_child.hpp"
#include "support/safe_id.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "sync/purge.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HeldInChild;
using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

// A child that holds what take took until the test lets go.
HeldInChild hold_in_child(std::function<bool()> take) {
  // The child exits with 1 if take fails, and with 0 after it has held the lock until let go. A
  // let_go() result of 0 therefore also shows that the lock was taken.
  return HeldInChild([take](const std::function<void()>& hold) {
    if (!take()) return 1;
    hold();
    return 0;
  });
}

// Zero wait: the outer result reports an error, and the inner one is empty when the lock is busy.
// The lock is kept in a static so that it outlives this call and stays held for as long as the
// child lives.
bool holds_sync_lock() {
  static std::optional<SyncLock> kept;
  auto lock = try_sync_lock(0, "sync");
  if (!lock || !*lock) return false;
  kept.emplace(std::move(**lock));
  return true;
}

// The static inside the lambda keeps the channel lock held after the lambda returns.
std::function<bool()> holds_channel_lock(std::string channel) {
  return [channel] {
    static std::optional<UniqueFd> kept;
    auto lock = lock_channel_exclusive_until(safe_id(channel), 0);
    if (!lock || !*lock) return false;
    kept.emplace(std::move(**lock));
    return true;
  };
}

// The sync lock is free and its holder record gone: the purge let go.
void expect_sync_lock_released() {
  // The holder record is gone, and a zero-wait attempt takes the lock at once.
  EXPECT_FALSE(fs::exists(sync_lock_holder_path()));
  auto again = try_sync_lock(0, "check");
  ASSERT_TRUE(again && *again);
}

// Sorted, so that listings compare equal regardless of directory order.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The entries that a purge removes; the locks and the lifecycle it takes
// come and go with it.
std::vector<std::string> removable_entries_of(const fs::path& dir) {
  std::vector<std::string> names = entries_of(dir);
  std::erase_if(names, [](const std::string& n) {
    return n == "locks" || n == "lifecycle" || n == "sync.lock" || n == "sync.lock.holder.json";
  });
  return names;
}

// A channel mirror with nested directories, a staging entry, and links to
// a directory and a file outside the home.
void plant_mirror(const fs::path& dir, const fs::path& outside) {
  put(dir / "channel.json", "{}");
  put(dir / "20250601T095900Z__claude-code__s1.jsonl", "x\n");
  put(dir / "deep" / "er" / "still" / "f.txt", "x");
  put(dir / ".staging" / "s1" / "download.bin", "y");
  put(dir / ".staging" / "s1" / ".lock", "");
  // Links to a directory and a file outside the mirror. A purge must remove the links and leave
  // their targets intact.
  fs::create_directory_symlink(outside, dir / "dir-link");
  fs::create_symlink(outside / "kept.txt", dir / ".staging" / "file-link");
}

void plant_outside(const fs::path& outside) {
  put(outside / "kept.txt", "keep");
  put(outside / "sub" / "inner.txt", "keep");
}

void expect_outside_intact(const fs::path& outside) {
  EXPECT_EQ(slurp(outside / "kept.txt"), "keep");
  EXPECT_EQ(slurp(outside / "sub" / "inner.txt"), "keep");
}

TEST(ChannelMirrorPurge, RemovesTheMirrorAndOpensTheNextEpoch) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  plant_outside(outside);
  plant_mirror(channel_mirror_dir(safe_id("c-1")), outside);

  // Zero wait. The result reports whether anything was removed.
  auto removed = purge_channel_mirror("c-1", 0);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  // symlink_status also catches a link left at the mirror path, which exists() alone would miss if
  // it dangled.
  EXPECT_FALSE(fs::exists(fs::symlink_status(channel_mirror_dir(safe_id("c-1")))));
  expect_outside_intact(outside);
  ChannelLifecycle record = read_channel_lifecycle(safe_id("c-1")).value_or(ChannelLifecycle{});
  EXPECT_EQ(record.epoch, 1u);
  EXPECT_FALSE(record.draining);
  expect_sync_lock_released();

  // A purge with nothing left to remove still opens the next epoch, so the epoch goes from 1 to 2.
  auto again = purge_channel_mirror("c-1", 0);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_channel_lifecycle(safe_id("c-1")).value_or(ChannelLifecycle{}).epoch, 2u);
}

TEST(ChannelMirrorPurge, RefusesWhatIsNoChannelIdBeforeTouchingAnything) {
  TempDir tmp;
  for (const std::string& id : {std::string("../x"), std::string(), std::string(65, 'a'), std::string("a.b"),
                                std::string("a_b"), std::string("a/b")}) {
    auto refused = purge_channel_mirror(id, 0);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), (MirrorPurgeError{MirrorPurgeErrorKind::InvalidInput, "not a channel id"}))
        << id;
  }
  // The home is never created, so every refusal comes before any state is written.
  EXPECT_FALSE(fs::exists(tmp.home()));
}

TEST(ChannelMirrorPurge, LeavesAPathThatIsNoDirectoryAndTheChannelDraining) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  plant_outside(outside);
  const fs::path link = channel_mirror_dir(safe_id("linked"));
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(outside, link);
  put(channel_mirror_dir(safe_id("plain")), "a file");

  for (const char* id : {"linked", "plain"}) {
    auto refused = purge_channel_mirror(id, 0);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(),
              (MirrorPurgeError{MirrorPurgeErrorKind::Other, "the mirror path is not a directory"}));
    // The refusal leaves the channel draining, so admission stays closed until a purge finishes.
    EXPECT_TRUE(read_channel_lifecycle(safe_id(id)).value_or(ChannelLifecycle{}).draining) << id;
    // What the next sync's admission of the channel answers.
    auto admitted = admit_channel_work(safe_id(id), std::nullopt);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().text(),
              std::string("admission refused for channel ") + id +
                  ": the channel is draining (a purge is in progress or was left unfinished)");
    expect_sync_lock_released();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(channel_mirror_dir(safe_id("plain"))), "a file");
  expect_outside_intact(outside);
}

TEST(ChannelMirrorPurge, ABusySyncLockChangesNothing) {
  TempDir tmp;
  put(channel_mirror_dir(safe_id("c1")) / "a.jsonl", "x");
  HeldInChild child = hold_in_child(holds_sync_lock);
  ASSERT_TRUE(child.holding());

  testing::SteppedClock clock;
  auto refused = purge_channel_mirror("c1", kMirrorPurgeWaitSecs, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(kMirrorPurgeWaitSecs));
  EXPECT_EQ(refused.error().kind, MirrorPurgeErrorKind::Other);
  // The wait ran for the whole limit on the stepped clock. The message names the holder's pid,
  // which varies, so only its ends are checked.
  EXPECT_TRUE(refused.error().text.starts_with("the machine sync lock stayed busy (held by korvel pid "))
      << refused.error().text;
  EXPECT_TRUE(refused.error().text.ends_with(")"));
  EXPECT_EQ(slurp(channel_mirror_dir(safe_id("c1")) / "a.jsonl"), "x");
  // No lifecycle file exists, so the sync lock is sought before the channel is marked draining.
  EXPECT_FALSE(fs::exists(channel_lifecycle_path(safe_id("c1"))));
  EXPECT_EQ(child.let_go(), 0);
}

TEST(ChannelMirrorPurge, AHeldChannelLeavesItDrainingAndLetsTheSyncLockGo) {
  TempDir tmp;
  put(channel_mirror_dir(safe_id("c1")) / "a.jsonl", "x");
  HeldInChild child = hold_in_child(holds_channel_lock("c1"));
  ASSERT_TRUE(child.holding());

  testing::SteppedClock clock;
  auto refused = purge_channel_mirror("c1", kMirrorPurgeWaitSecs, clock);
  ASSERT_FALSE(refused);
  // The wait for the channel lock runs out with the channel already marked draining, and the sync
  // lock is given back before returning.
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(kMirrorPurgeWaitSecs));
  EXPECT_EQ(
      refused.error(),
      (MirrorPurgeError{
          MirrorPurgeErrorKind::Other,
          "transfer workers still hold this channel; the purge is unfinished and resumes at the next sync or `korvel mirror forget`"}));
  EXPECT_TRUE(read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{}).draining);
  EXPECT_EQ(slurp(channel_mirror_dir(safe_id("c1")) / "a.jsonl"), "x");
  expect_sync_lock_released();
  EXPECT_EQ(child.let_go(), 0);

  // Once the workers let go, running it again finishes the purge.
  auto finished = purge_channel_mirror("c1", 0);
  ASSERT_TRUE(finished && *finished);
  EXPECT_FALSE(read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{}).draining);
}

// A home with every kind of entry: records, logs, join records, two channel
// mirrors, a workspace store, and what only looks like mirrors or stores.
struct FullHome {
  fs::path outside;

  explicit FullHome(const TempDir& tmp) : outside(tmp.path() / "outside") {
    plant_outside(outside);
    put(credentials_path(), "{}");
    put(config_path(), "{}");
    put(sessions_dir() / "claude-code-s1.json", "{}");
    put(sync_log_path(), "{}\n");
    plant_mirror(channel_mirror_dir(safe_id("c2")), outside);
    put(channel_mirror_dir(safe_id("c1")) / "a.jsonl", "x");
    put(workspace_store_dir(safe_id("ws-9")) / ".sync-state.json", "{}");
    fs::create_directories(mirror_root() / "not.a.channel");
    fs::create_directory_symlink(outside, mirror_root() / "linked-c");
    fs::create_directory_symlink(outside, store_root() / "linked-ws");
    fs::create_directory_symlink(outside, korvel_home() / "linked-dir");
    fs::create_symlink(outside / "kept.txt", korvel_home() / "linked-file");
    (void)lock_credentials();
  }
};

TEST(LocalPurge, EmptiesTheHomeButItsLocksAndLifecycle) {
  TempDir tmp;
  FullHome full(tmp);
  auto before = current_lifecycle_id();
  ASSERT_TRUE(before);
  auto ticket = admit_channel_work(safe_id("c1"), std::nullopt);
  ASSERT_TRUE(ticket);

  // The list names the channel mirrors first, in id order, then the top-level entries removed. The
  // top-level entries are sorted here before comparing.
  auto removed = purge_local_state(korvel_home(), 0);
  ASSERT_TRUE(removed) << removed.error().text();
  ASSERT_GE(removed->size(), 2u);
  EXPECT_EQ((*removed)[0], "mirror of channel c1");
  EXPECT_EQ((*removed)[1], "mirror of channel c2");
  std::vector<std::string> top(removed->begin() + 2, removed->end());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"config.json", "credentials.json", "linked-dir", "linked-file",
                                           "log", "mirror", "sessions"}));

  // Only the lock files and the lifecycle record survive the purge.
  EXPECT_EQ(entries_of(korvel_home()), (std::vector<std::string>{"lifecycle", "locks", "sync.lock"}));
  expect_outside_intact(full.outside);
  auto after = read_lifecycle_id();
  ASSERT_TRUE(after);
  // The purge writes a new lifecycle id, so a ticket admitted before it fails its recheck.
  EXPECT_NE(after->id, before->id);
  auto refused = recheck_channel_admission(*ticket);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "admission refused for channel c1: the Korvel home was re-initialized since this work was admitted");
  EXPECT_FALSE(read_channel_lifecycle(safe_id("c1")).value_or(ChannelLifecycle{}).draining);
  expect_sync_lock_released();
}

TEST(LocalPurge, TakesItsOwnHomeByAnyPathAndRefusesAnother) {
  TempDir tmp;
  put(config_path(), "{}");
  const fs::path other = tmp.path() / "other";
  put(other / "keep.txt", "keep");
  // A directory other than the process's home is refused as a usage error, and nothing in it or in
  // the home is touched.
  auto refused = purge_local_state(other, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Usage);
  EXPECT_EQ(refused.error().text(), "refusing to purge " + other.string() +
                                        ": it is not this process's Korvel home (" + korvel_home().string() +
                                        ")");
  EXPECT_EQ(slurp(other / "keep.txt"), "keep");
  EXPECT_EQ(entries_of(korvel_home()), std::vector<std::string>{"config.json"});

  const fs::path link = tmp.path() / "home-link";
  fs::create_directory_symlink(korvel_home(), link);
  // A link to the home is accepted as the home itself. Only what lies inside is removed; the link
  // remains.
  auto removed = purge_local_state(link, 0);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(LocalPurge, ALinkedMirrorGoesAsALink) {
  TempDir tmp;
  const fs::path target = tmp.path() / "elsewhere";
  put(target / "c1" / "a.jsonl", "x");
  put(target / ".store" / "ws-1" / ".sync-state.json", "{}");
  fs::create_directories(korvel_home());
  fs::create_directory_symlink(target, mirror_root());

  auto removed = purge_local_state(korvel_home(), 0);
  ASSERT_TRUE(removed) << removed.error().text();
  // A mirror root that is a link is removed as one entry. Its target, including the channel-shaped
  // and store-shaped directories inside, is kept.
  EXPECT_EQ(*removed, std::vector<std::string>{"mirror"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(mirror_root())));
  EXPECT_EQ(slurp(target / "c1" / "a.jsonl"), "x");
  EXPECT_EQ(slurp(target / ".store" / "ws-1" / ".sync-state.json"), "{}");
}

TEST(LocalPurge, AMissingHomeHasNothingToPurge) {
  TempDir tmp;
  // A missing home gives an empty list and is not created by the purge.
  auto removed = purge_local_state(korvel_home(), 0);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(removed->empty());
  EXPECT_FALSE(fs::exists(korvel_home()));
}

TEST(LocalPurge, AHeldLockRemovesNothing) {
  struct Case {
    const char* held;
    std::function<bool()> take;
    std::string text;
    bool text_starts = false;  // text is only the start: the holder varies
    // Only a held channel lock leaves channels draining.
    bool drained = false;
  } cases[] = {
      {"sync lock", holds_sync_lock, "the machine sync lock stayed busy (held by korvel pid ", true},
      {"credentials lock",
       [] {
         static std::optional<UniqueFd> kept;
         auto lock = hold_credentials_lock();
         if (lock) kept.emplace(std::move(*lock));
         return lock.has_value();
       },
       "a login, logout or credential refresh held the credentials for 1s; nothing was removed; run the purge again"},
      {"admission",
       [] {
         static std::optional<UniqueFd> kept;
         auto entered = enter_admission_in(korvel_home());
         if (entered) kept.emplace(std::move(*entered));
         return entered.has_value();
       },
       "a state-creating operation (a hook, a child recording its outcome) held admission for 1s; nothing was removed; run the purge again"},
      {"channel lock", holds_channel_lock("c2"),
       "transfer workers still hold channel(s) c2; admission stays closed for them and nothing was removed; run the purge again once they finish",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    TempDir tmp;
    FullHome full(tmp);
    const auto before = removable_entries_of(korvel_home());
    HeldInChild child = hold_in_child(c.take);
    ASSERT_TRUE(child.holding());

    testing::SteppedClock clock;
    // One second of wait, counted on the stepped clock. Each held lock makes the purge give up
    // with an Api error and remove nothing.
    auto refused = purge_local_state(korvel_home(), 1, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(1));
    EXPECT_EQ(refused.error().kind, ErrorKind::Api);
    if (c.text_starts)
      EXPECT_TRUE(refused.error().text().starts_with(c.text)) << refused.error().text();
    else
      EXPECT_EQ(refused.error().text(), c.text);
    EXPECT_EQ(removable_entries_of(korvel_home()), before);
    EXPECT_EQ(slurp(channel_mirror_dir(safe_id("c1")) / "a.jsonl"), "x");
    EXPECT_EQ(slurp(credentials_path()), "{}");
    // "store-ws-9" is the channel id under which the workspace store is marked. Links and
    // directories whose names are not channel ids get no lifecycle record.
    for (const char* name : {"c1", "c2", "store-ws-9"})
      EXPECT_EQ(read_channel_lifecycle(safe_id(name)).value_or(ChannelLifecycle{}).draining, c.drained)
          << name;
    for (const char* name : {"linked-c", "store-linked-ws", "not.a.channel"})
      EXPECT_FALSE(fs::exists(channel_lifecycle_path(safe_id(name)))) << name;
    EXPECT_EQ(child.let_go(), 0);
    // The sync lock's release is checked only in the draining case.
    if (c.drained) expect_sync_lock_released();
  }
}

}  // namespace
}  // namespace korvel
