// The clock that polled waits read and sleep on, so that tests can step
// time themselves instead of measuring how fast the machine is.
#pragma once

#include <chrono>

namespace korvel {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // The current point on a monotonic clock.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Blocks the calling thread for about step.
  virtual void sleep(std::chrono::milliseconds step) const = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
const WaitClock& steady_wait_clock();

}  // namespace korvel
