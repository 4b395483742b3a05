// The probe the sync engine's tests hang on every point where a tick or a
// channel sync waits for another thread: from a thread of its own, it
// notes whether the machine sync lock could be taken while the waiter
// waits. A workspace pass running beside the tick takes the lock for short
// sections of its own, so the probe waits up to a few seconds for it; a
// waiter that held the lock itself would keep it for all of them.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "sync/budget.hpp"

namespace korvel::testing {

class SyncLockProbe {
 public:
  WaitProbe probe() {
    return [this] {
      std::thread([this] {
        auto fd = open_lock_file(sync_lock_path(), 0666);
        bool free =
            fd &&
            try_lock_until(fd->get(), LockKind::Exclusive, 5, std::chrono::milliseconds(10)).value_or(false);
        std::lock_guard lock(mutex_);
        seen_.push_back(free);
      }).join();
    };
  }
  // One entry a wait, true where the lock was free.
  std::vector<bool> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> seen_;
};

// Whether the machine sync lock is free now (and its holder record gone).
inline bool sync_lock_free() {
  auto fd = open_lock_file(sync_lock_path(), 0666);
  std::error_code ec;
  return fd && try_lock(fd->get(), LockKind::Exclusive).value_or(false) &&
         !std::filesystem::exists(sync_lock_holder_path(), ec);
}

}  // namespace korvel::testing
