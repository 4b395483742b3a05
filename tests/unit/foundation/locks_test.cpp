/*
 * Tests the lock-file helpers. Locks live in files under the home's locks directory or beside the
 * data they guard, opened close-on-exec. Some are taken blocking, others by polling try_lock_until
 * against an injected WaitClock. Channel locks accept only a SafeId, so an unsafe id is refused at
 * compile time or by SafeId::check before anything is created. Transfer slots are slot-N lock
 * files handed out lowest free first, four in this setup. try_lock_named locks a directory through
 * its .lock file. Threads and child processes play the competing holders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "foundation/files.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "support/child.hpp"
#include "support/lock_waiters.hpp"
#include "support/safe_id.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::safe_id;
using testing::TempDir;

// Channel id shared by the tests; its lock file is locks/channel-c1.lock.
const SafeId kLockChannel = safe_id("c1");

// True when FD_CLOEXEC is set, so the descriptor does not pass into exec'd programs.
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Inode of an open descriptor, compared with a path's inode to prove which slot file was locked. A
// failed fstat leaves 0.
ino_t inode_of_fd(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// Inode at a path, 0 if stat fails.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(LockFiles, Paths) {
  testing::ScopedEnv home("KORVEL_HOME", "/s");
  // A store lock reuses the channel naming with the id store-<workspace>.
  EXPECT_EQ(channel_lock_path(kLockChannel), "/s/locks/channel-c1.lock");
  EXPECT_EQ(channel_lock_path(store_lock_channel_id(safe_id("w1")).value()),
            "/s/locks/channel-store-w1.lock");
}

// lock_file_exclusive creates its directory 0700 whatever the umask, while the polled channel lock
// creates the home and locks directories as 0777 minus the umask. Lock files are 0600 either way.
// open_lock_file with 0666 gives 0666 minus the umask, for example 0640 under 027.
TEST(LockFiles, CreationModes) {
  struct Case {
    mode_t umask;
    int blocking_dir, blocking_file, polled_dir, polled_file;
  } cases[] = {{022, 0700, 0600, 0755, 0600}, {077, 0700, 0600, 0700, 0600}, {027, 0700, 0600, 0750, 0600}};
  for (const auto& c : cases) {
    TempDir tmp;
    testing::ScopedUmask mask(c.umask);
    auto blocking = lock_file_exclusive(tmp.path() / "b" / "config.lock");
    ASSERT_TRUE(blocking);
    EXPECT_EQ(mode_of(tmp.path() / "b"), c.blocking_dir);
    EXPECT_EQ(mode_of(tmp.path() / "b" / "config.lock"), c.blocking_file);
    auto polled = lock_channel_shared_until(kLockChannel, 0);
    ASSERT_TRUE(polled && *polled);
    EXPECT_EQ(mode_of(tmp.home()), c.polled_dir);
    EXPECT_EQ(mode_of(tmp.home() / "locks"), c.polled_dir);
    EXPECT_EQ(mode_of(channel_lock_path(kLockChannel)), c.polled_file);
    auto wide = open_lock_file(tmp.path() / "sync.lock", 0666);
    ASSERT_TRUE(wide);
    EXPECT_EQ(mode_of(tmp.path() / "sync.lock"), static_cast<int>(0666 & ~c.umask));
    for (int fd : {blocking->get(), (*polled)->get(), wide->get()}) EXPECT_TRUE(cloexec(fd));
  }
}

// Every taker opens its own descriptor, so one thread's lock shuts out
// another thread of the same process.
TEST(LockFiles, ThreadsExcludeEachOther) {
  TempDir tmp;
  struct Case {
    LockKind held, wanted;
    bool granted;
  } cases[] = {
      {LockKind::Shared, LockKind::Shared, true},
      {LockKind::Shared, LockKind::Exclusive, false},
      {LockKind::Exclusive, LockKind::Shared, false},
      {LockKind::Exclusive, LockKind::Exclusive, false},
  };
  // Each case holds one kind and tries the other from a second thread with no wait. Only shared
  // over shared is granted, and after the holder resets, the same try succeeds.
  for (const auto& c : cases) {
    auto take = [](LockKind k) {
      return k == LockKind::Shared ? lock_channel_shared_until(kLockChannel, 0)
                                   : lock_channel_exclusive_until(kLockChannel, 0);
    };
    auto held = take(c.held);
    ASSERT_TRUE(held && *held);
    // Either an error, an empty optional when the lock is busy, or the held descriptor.
    Result<std::optional<UniqueFd>> other;
    std::thread([&] { other = take(c.wanted); }).join();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->has_value(), c.granted);
    held->reset();
    std::thread([&] { other = take(c.wanted); }).join();
    EXPECT_TRUE(other && *other) << "free after close";
  }
}

// The second exclusive request blocks rather than failing. The test waits up to 30 s for the
// waiter to show as queued before releasing the first lock.
TEST(LockFiles, BlockingLockWaitsForRelease) {
  TempDir tmp;
  fs::path path = lock_path("config");
  auto first = lock_file_exclusive(path);
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lock_file_exclusive(path);
    got = second.has_value();
  });
  const bool blocked = testing::wait_for_blocked_lock(path, std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(blocked) << "the waiter never queued for the lock";
  EXPECT_FALSE(got);
  first->reset();
  waiter.join();
  EXPECT_TRUE(got);
}

// A timed wait gives up once the whole seconds since its first try reach
// the wait, which is less than one poll step past it; a wait of 0 is a
// single try.
TEST(LockFiles, TimedWaitGivesUpWithinOnePollStep) {
  TempDir tmp;
  auto holder = open_lock_file(tmp.path() / "held.lock");
  // An exclusive lock on its own descriptor is kept for the whole test, so every timed try below
  // must fail.
  ASSERT_TRUE(holder && try_lock(holder->get(), LockKind::Exclusive).value());
  struct Case {
    std::uint64_t wait;
    int step_ms;
    LockKind kind;
    int sleeps;
  } cases[] = {{0, 100, LockKind::Exclusive, 0},
               {1, 100, LockKind::Shared, 10},
               {1, 250, LockKind::Exclusive, 4},
               {1, 300, LockKind::Exclusive, 4},
               {2, 25, LockKind::Exclusive, 80}};
  // Worked steps: 1 s at 100 ms sleeps 10 times to exactly 1 s. 1 s at 250 ms sleeps 4 times to
  // 1.0 s. 1 s at 300 ms also needs 4 sleeps, since 3 reach only 0.9 s, ending at 1.2 s, under 1 s
  // plus one step. 2 s at 25 ms sleeps 80 times.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wait) + "s/" + std::to_string(c.step_ms) + "ms");
    auto fd = open_lock_file(tmp.path() / "held.lock");
    ASSERT_TRUE(fd);
    // The injected clock records each poll sleep and the time elapsed, which the checks below
    // read.
    testing::SteppedClock clock;
    auto r = try_lock_until(fd->get(), c.kind, c.wait, std::chrono::milliseconds(c.step_ms), clock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_GE(clock.elapsed(), std::chrono::seconds(c.wait));
    EXPECT_LT(clock.elapsed(), std::chrono::seconds(c.wait) + std::chrono::milliseconds(c.step_ms));
  }
}

// The lock is taken by the first try after the holder lets go.
TEST(LockFiles, TimedWaitTakesLockSoonAfterRelease) {
  TempDir tmp;
  auto held = lock_channel_exclusive_until(kLockChannel, 0);
  ASSERT_TRUE(held && *held);
  auto fd = open_lock_file(channel_lock_path(kLockChannel));
  ASSERT_TRUE(fd);
  testing::SteppedClock clock;
  // The holder lets go during the third sleep, so the try that follows takes the lock and no
  // fourth sleep happens.
  clock.on_sleep([&](int sleeps) {
    if (sleeps == 3) held->reset();
  });
  auto r = try_lock_until(fd->get(), LockKind::Shared, 5, std::chrono::milliseconds(100), clock);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(clock.sleeps(), 3);
}

// Channel lock functions refuse a string_view or a const char* id; only a SafeId compiles.
// store_lock_channel_id will not take a plain string either.
static_assert(!std::is_invocable_v<decltype(&lock_channel_exclusive_until), std::string_view, std::uint64_t,
                                   const WaitClock&>);
static_assert(
    !std::is_invocable_v<decltype(&lock_channel_shared_until), const char*, std::uint64_t, const WaitClock&>);
static_assert(std::is_invocable_v<decltype(&lock_channel_shared_until), const SafeId&, std::uint64_t,
                                  const WaitClock&>);
static_assert(!std::is_invocable_v<decltype(&store_lock_channel_id), std::string>);

TEST(LockFiles, UnsafeChannelIdIsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  // Path escapes, the empty id, ".." and slashes are all refused with a Usage error.
  for (const char* id : {"../escape", "", "..", "a/b"}) {
    auto r = SafeId::check("channel id", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, ErrorKind::Usage);
  }
  // A workspace id of the longest safe length leaves no room for "store-".
  auto store = store_lock_channel_id(safe_id(std::string(128, 'w')));
  ASSERT_FALSE(store);
  // 128 characters plus the 6 of "store-" makes 134, so the channel id check refuses it.
  EXPECT_EQ(store.error().text(), "invalid channel id 'store-" + std::string(128, 'w') + "'");
  // The refusal comes before any directory is made.
  EXPECT_FALSE(fs::exists(tmp.home()));
}

TEST(TransferSlots, FirstFreeSlotInOrder) {
  TempDir tmp;
  fs::path slots = tmp.home() / "locks" / "slots";
  // Each call gets the lowest free slot file, or an empty optional when all are held, without
  // waiting.
  auto s0 = take_transfer_slot();
  auto s1 = take_transfer_slot();
  ASSERT_TRUE(s0 && *s0 && s1 && *s1);
  // Slot 2 taken by another thread: this thread gets slot 3.
  Result<std::optional<UniqueFd>> s2;
  std::thread([&] { s2 = take_transfer_slot(); }).join();
  ASSERT_TRUE(s2 && *s2);
  // The other thread's own descriptor skips the held slots 0 and 1 and lands on slot-2.
  EXPECT_EQ(inode_of_fd((*s2)->get()), inode_of(slots / "slot-2"));
  auto s3 = take_transfer_slot();
  ASSERT_TRUE(s3 && *s3);
  EXPECT_EQ(inode_of_fd((*s3)->get()), inode_of(slots / "slot-3"));
  // With four held, the next request gets nothing.
  auto none = take_transfer_slot();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Freeing slot 1 makes it the next one handed out.
  s1->reset();
  auto again = take_transfer_slot();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(inode_of_fd((*again)->get()), inode_of(slots / "slot-1"));
  // Another process sees the slots held as well.
  int status = testing::run_in_child([] {
    auto r = take_transfer_slot();
    return r && !r->has_value() ? 0 : 1;
  });
  EXPECT_EQ(testing::child_exit_code(status), 0);
}

// try_lock_named creates the directory and its .lock file. A second try while held returns an
// empty optional rather than blocking, and after the release it succeeds.
TEST(DirectoryLock, CreatesDirectoryAndTakesLockOnce) {
  TempDir tmp;
  fs::path dir = tmp.path() / "staging" / "x";
  auto first = try_lock_named(dir);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(fs::exists(dir / ".lock"));
  auto second = try_lock_named(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = try_lock_named(dir);
  EXPECT_TRUE(third && *third);
}

}  // namespace
}  // namespace korvel
