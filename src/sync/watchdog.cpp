/*
 * Runs a thread that rechecks every admission ticket and then sleeps for the interval on a
 * condition variable; the first refusal sets the shared stop flag and ends the thread. finish sets
 * done_ under the mutex and notifies, so a sleeping thread wakes at once rather than after the
 * full interval.
 */
#include "sync/watchdog.hpp"

#include <system_error>

#include "platform/socket.hpp"

namespace korvel {

AdmissionWatchdog::AdmissionWatchdog(std::vector<AdmissionTicket> tickets, std::atomic<bool>& stop,
                                     std::chrono::milliseconds interval)
    : tickets_(std::move(tickets)), stop_(stop), interval_(interval) {}

AdmissionWatchdog::~AdmissionWatchdog() { finish(); }

Status AdmissionWatchdog::start() {
  // A second start while the thread exists does nothing.
  if (tickets_.empty() || thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return std::unexpected(CommandError::other("failed to spawn thread"));
  }
  return {};
}

void AdmissionWatchdog::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AdmissionWatchdog::run() {
  name_current_thread("korvel-drain");  // the kernel keeps 15 characters
  std::unique_lock lock(mutex_);
  while (!done_) {
    // The lock is dropped during the rechecks, so finish can set done_ without waiting for them.
    lock.unlock();
    for (const AdmissionTicket& ticket : tickets_) {
      if (!recheck_channel_admission(ticket)) {
        stop_.store(true);
        return;
      }
    }
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return done_; });
  }
}

}  // namespace korvel
