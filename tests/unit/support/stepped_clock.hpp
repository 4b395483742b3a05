// A WaitClock for tests: time stands still until a wait sleeps on it, and
// then moves by exactly the step, so a wait's length is counted, not timed.
#pragma once

#include <chrono>
#include <functional>

#include "foundation/wait_clock.hpp"

namespace korvel::testing {

class SteppedClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return start_ + elapsed_; }
  void sleep(std::chrono::milliseconds step) const override {
    elapsed_ += step;
    ++sleeps_;
    if (on_sleep_) on_sleep_(sleeps_);
  }

  // Called after each sleep with the number of sleeps so far.
  void on_sleep(std::function<void(int)> fn) { on_sleep_ = std::move(fn); }
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  int sleeps() const { return sleeps_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::chrono::milliseconds elapsed_{0};
  mutable int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
};

}  // namespace korvel::testing
