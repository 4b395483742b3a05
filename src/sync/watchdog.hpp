// The drain watchdog of a worker pool: re-checks the admission tickets of
// the pool's work every 100 ms and sets the pool's stop flag as soon as one
// is refused (a purge or a reset began), so workers take no new job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/channel_epochs.hpp"
#include "foundation/error.hpp"

namespace korvel {

class AdmissionWatchdog {
 public:
  // Watches the tickets in order; at the first refusal sets stop and ends.
  AdmissionWatchdog(std::vector<AdmissionTicket> tickets, std::atomic<bool>& stop,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  AdmissionWatchdog(const AdmissionWatchdog&) = delete;
  AdmissionWatchdog& operator=(const AdmissionWatchdog&) = delete;
  // finish().
  ~AdmissionWatchdog();

  // Starts the thread "korvel-drain"; nothing to start without tickets. The
  // Other error "failed to spawn thread" when the system has none to give.
  Status start();
  // Sets the done flag, wakes the thread and joins it; returns at once
  // when it never started. Safe to call twice.
  void finish();

 private:
  void run();

  std::vector<AdmissionTicket> tickets_;
  std::atomic<bool>& stop_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace korvel
