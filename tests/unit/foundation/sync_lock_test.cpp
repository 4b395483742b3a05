/*
 * Tests the machine-wide sync lock. Taking it creates the home directory, the lock file and a
 * one-line JSON holder record giving pid, process start time, start time and activity. Releasing
 * it deletes the record but keeps the lock file. Each test works inside a TempDir home, so
 * sync_lock_path and sync_lock_holder_path point there. Where a wait is timed, a SteppedClock is
 * passed in, and its counts of reads, sleeps and elapsed time show how the wait went.
 * describe_sync_lock_holder turns whatever record is on disk into the text given when the lock is
 * busy.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"
#include "support/start_gate.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

// This is the description whenever the record is missing or does not parse as a holder; the last
// four HolderDescriptions cases all give it.
const std::string kNoRecord =
    "no holder record (a tick older than this version, or one that has not written its record yet)";

TEST(SyncLock, TakingCreatesHomeLockAndRecord) {
  TempDir tmp;
  // With umask 022 the directory and lock file come out 0755 and 0644, so the record's 0600 is
  // narrower than the umask alone would give.
  testing::ScopedUmask mask(022);
  // Read before the take, so since_unix in the record must be at or after it.
  double before = now_unix();
  // The outer Result fails only on an error, while an empty optional inside it means the lock was
  // busy; the first argument is the wait in seconds.
  auto lock = try_sync_lock(30, "sync");
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(mode_of(tmp.home()), 0755);
  EXPECT_EQ(mode_of(tmp.home() / "sync.lock"), 0644);
  EXPECT_EQ(mode_of(sync_lock_holder_path()), 0600);

  std::string text = slurp(sync_lock_holder_path());
  // The record is a single line with pid as its first key, so the prefix check below can match it
  // as written.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind("{\"pid\":" + std::to_string(::getpid()) + ",\"process_start\":", 0), 0u) << text;
  auto holder = parse_lock_holder(text);
  ASSERT_TRUE(holder);
  // Storing the start time lets a later reader tell a reused pid from the real holder; the second
  // HolderDescriptions case relies on this.
  EXPECT_EQ(holder->process_start, process_start_time(::getpid()).value());
  EXPECT_GE(holder->since_unix, before);
  EXPECT_EQ(holder->activity, "sync");

  // Every taker has its own descriptor: the same process cannot take it twice.
  auto second = try_sync_lock(0, "sync background");
  ASSERT_TRUE(second);
  // With a wait of 0, a busy lock gives a successful Result holding an empty optional, not an
  // error.
  EXPECT_FALSE(*second);

  (**lock).release();
  // Release removes only the record, so the next taker reopens the existing lock file.
  EXPECT_FALSE(fs::exists(sync_lock_holder_path()));
  EXPECT_TRUE(fs::exists(tmp.home() / "sync.lock"));
  auto again = try_sync_lock(0, "mirror purge");
  ASSERT_TRUE(again && *again);
}

// A holder that dies without releasing loses its lock with its descriptor, but its record stays
// and is reported as stale.
TEST(SyncLock, KilledHolderLeavesRecordButNotLock) {
  TempDir tmp;
  pid_t dead = testing::spawn_child([] {
    auto lock = try_sync_lock(0, "sync background");
    // A nonzero result marks a failed take, and the ASSERT_EQ against 0 below catches it.
    if (!lock || !*lock) return 1;
    ::_exit(0);  // no release: the record stays behind
  });
  ASSERT_EQ(testing::wait_child(dead), 0);
  EXPECT_EQ(describe_sync_lock_holder(now_unix()), "the holder record names pid " + std::to_string(dead) +
                                                       " (sync background), which is gone: stale record");

  auto lock = try_sync_lock(0, "sync");
  ASSERT_TRUE(lock && *lock);
  // Taking the lock over a stale record rewrites it with this process's pid.
  EXPECT_EQ(parse_lock_holder(slurp(sync_lock_holder_path()))->pid, ::getpid());
}

// A thread whose own process holds the lock takes it as soon as the holder
// lets go: it never sleeps out a poll step on its clock.
TEST(SyncLock, ASiblingThreadsReleaseHandsTheLockOver) {
  TempDir tmp;
  auto held = try_sync_lock(0, "sync");
  ASSERT_TRUE(held && *held);
  testing::SteppedClock clock;
  // Set only by the waiter thread and read only after join.
  Result<std::optional<SyncLock>> taken;
  std::thread waiter([&] { taken = try_sync_lock(90, "sync finalize", clock); });
  // The time is read again only after a try found the lock busy.
  while (clock.reads() < 2) std::this_thread::yield();
  (**held).release();
  // Joining before the checks makes the waiter's write to taken visible here.
  waiter.join();
  ASSERT_TRUE(taken && *taken);
  // No sleeps shows the release woke the waiter directly instead of through a poll step.
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_EQ(parse_lock_holder(slurp(sync_lock_holder_path()))->activity, "sync finalize");
}

// A lock held elsewhere (here a descriptor of no SyncLock, as another
// process's is) is polled every 250 ms of the clock until the wait is out.
TEST(SyncLock, ALockHeldElsewhereIsPolledOnTheClock) {
  TempDir tmp;
  // This descriptor belongs to no SyncLock, so no holder record is written for it.
  auto elsewhere = open_lock_file(sync_lock_path(), 0666);
  ASSERT_TRUE(elsewhere && *try_lock(elsewhere->get(), LockKind::Exclusive));
  testing::SteppedClock clock;
  auto busy = acquire_sync_lock("sync publish", 90, clock);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Api);
  // With no record on disk, the busy message carries kNoRecord in brackets.
  EXPECT_EQ(busy.error().text(), "the machine sync lock stayed busy for 90s (" + kNoRecord + ")");
  // 90 s waited in 250 ms steps is 90 / 0.25 = 360 sleeps, ending exactly at the deadline.
  EXPECT_EQ(clock.sleeps(), 360);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(90));
}

TEST(SyncLock, HolderDescriptions) {
  TempDir tmp;
  fs::create_directories(tmp.home());
  const std::string me = std::to_string(::getpid());
  const std::string start = std::to_string(process_start_time(::getpid()).value());
  // A start time 7 off the real one makes this live pid look reused.
  const std::string other_start = std::to_string(process_start_time(::getpid()).value() + 7);
  // A fixed now makes ages exact. For example, since_unix 999905.0 gives 95s, 2.5 s shows as 3s,
  // and a since_unix later than now shows 0s.
  const double now = 1'000'000;
  struct Case {
    std::string record;  // empty: no file
    std::string description;
  } cases[] = {
      {"{\"pid\":" + me + ",\"process_start\":" + start + ",\"since_unix\":999905.0,\"activity\":\"sync\"}",
       "held by korvel pid " + me + " (sync) for 95s"},
      {"{\"pid\":" + me + ",\"process_start\":" + other_start +
           ",\"since_unix\":999905.0,\"activity\":\"sync\"}",
       "the holder record names pid " + me +
           " (sync), but that pid now belongs to another process: stale record"},
      {"{\"pid\":" + me + ",\"process_start\":0,\"since_unix\":999997.5,\"activity\":\"sync publish\"}",
       "held by korvel pid " + me + " (sync publish) for 3s"},
      {"{\"pid\":" + me + ",\"since_unix\":1000010.0,\"activity\":\"local purge\",\"extra\":1}",
       "held by korvel pid " + me + " (local purge) for 0s"},
      {"", kNoRecord},
      {"not json", kNoRecord},
      {"{\"pid\":" + me + ",\"since_unix\":1.0}", kNoRecord},
      {"{\"pid\":1.5,\"since_unix\":1.0,\"activity\":\"sync\"}", kNoRecord},
  };
  for (const auto& c : cases) {
    // Removing first means the empty case really has no file, instead of the previous case's
    // record.
    fs::remove(sync_lock_holder_path());
    if (!c.record.empty()) std::ofstream(sync_lock_holder_path()) << c.record;
    EXPECT_EQ(describe_sync_lock_holder(now), c.description) << c.record;
  }
}

TEST(SyncLock, HolderRecordRoundTrip) {
  // Fields in order: pid, process_start, since_unix, activity.
  LockHolder h{812, 1700000000, 1700000100.25, "workspace export"};
  EXPECT_EQ(encode_lock_holder(h),
            "{\"pid\":812,\"process_start\":1700000000,\"since_unix\":1700000100.25,"
            "\"activity\":\"workspace export\"}");
  auto back = parse_lock_holder(encode_lock_holder(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 812);
  EXPECT_EQ(back->process_start, 1700000000u);
  EXPECT_EQ(back->since_unix, 1700000100.25);
  // A whole since_unix is still written with ".0", and process_start 0 is written out as it is.
  EXPECT_EQ(encode_lock_holder(LockHolder{1, 0, 0, "sync"}),
            "{\"pid\":1,\"process_start\":0,\"since_unix\":0.0,\"activity\":\"sync\"}");
}

}  // namespace
}  // namespace korvel
