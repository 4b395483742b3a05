// A WaitClock for tests: time stands still until a wait sleeps on it, and
// then moves by exactly the step, so a wait's length is counted, not timed.
// Threads may share one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "foundation/wait_clock.hpp"

namespace korvel::testing {

class SteppedClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    reads_.fetch_add(1);
    return start_ + elapsed();
  }
  void sleep(std::chrono::milliseconds step) const override {
    elapsed_ms_.fetch_add(step.count());
    const int sleeps = sleeps_.fetch_add(1) + 1;
    if (on_sleep_) on_sleep_(sleeps);
  }

  // Called after each sleep with the number of sleeps so far; set it before
  // any wait starts.
  void on_sleep(std::function<void(int)> fn) { on_sleep_ = std::move(fn); }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(elapsed_ms_.load()); }
  int sleeps() const { return sleeps_.load(); }
  // How often a wait read the time: a polled wait reads it once before its
  // first try and once after each try that failed.
  int reads() const { return reads_.load(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::atomic<std::chrono::milliseconds::rep> elapsed_ms_{0};
  mutable std::atomic<int> sleeps_{0};
  mutable std::atomic<int> reads_{0};
  std::function<void(int)> on_sleep_;
};

}  // namespace korvel::testing
