// The machine sync lock: one sync section at a time per state home, across
// processes and threads. An exclusive flock on sync.lock, polled every
// 250 ms, plus sync.lock.holder.json saying who holds it and since when.
// A thread whose own process holds the lock is woken when that section
// ends instead of sleeping out a poll step: a tick's threads hand the lock
// to each other at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/wait_clock.hpp"
#include "platform/fs.hpp"

namespace korvel {

// The record in sync.lock.holder.json, keys in this order.
struct LockHolder {
  std::int32_t pid = 0;
  std::uint64_t process_start = 0;  // 0: the process table gave no answer
  double since_unix = 0;
  std::string activity;
};

// One compact line, keys in declaration order.
std::string encode_lock_holder(const LockHolder& holder);
// pid, since_unix and activity are required; process_start defaults to 0;
// other keys are ignored.
[[nodiscard]] std::expected<LockHolder, std::string> parse_lock_holder(std::string_view text);

// A held machine sync lock. Releasing it (release() or its end) removes
// the holder record first, then closes the descriptor, then wakes the
// process's other threads that wait for the lock.
class SyncLock {
 public:
  // fd holds the lock; the process counts it as held until release.
  explicit SyncLock(UniqueFd fd);
  SyncLock(SyncLock&&) noexcept = default;
  SyncLock& operator=(SyncLock&& other) noexcept;
  ~SyncLock() { release(); }

  int fd() const { return fd_.get(); }
  bool held() const { return fd_.valid(); }
  void release();

 private:
  UniqueFd fd_;
};

// Tries the lock until wait_secs whole seconds have passed on clock (0 is
// one try): while another process holds it, every 250 ms; while a thread
// of this process holds it, again as soon as that thread releases it. On
// success writes the holder record for activity. nullopt when the lock
// stayed busy.
Result<std::optional<SyncLock>> try_sync_lock(std::uint64_t wait_secs, std::string_view activity,
                                              const WaitClock& clock = steady_wait_clock());
inline constexpr std::uint64_t kSyncLockWaitSecs = 90;

// try_sync_lock (90 s unless told otherwise); a busy lock becomes the Api
// error "the machine sync lock stayed busy for {n}s ({holder})".
Result<SyncLock> acquire_sync_lock(std::string_view activity, std::uint64_t wait_secs = kSyncLockWaitSecs,
                                   const WaitClock& clock = steady_wait_clock());

// One line about the holder record as of now (unix seconds): who holds the
// lock and for how long, or why the record is stale or missing.
std::string describe_sync_lock_holder(double now);
// Removes sync.lock.holder.json, ignoring failures.
void clear_sync_lock_holder();

}  // namespace korvel
