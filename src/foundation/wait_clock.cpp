/*
 * Gives the process one shared WaitClock that reads steady_clock and sleeps the calling thread.
 */
#include "foundation/wait_clock.hpp"

#include <thread>

namespace korvel {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds step) const override { std::this_thread::sleep_for(step); }
};

}  // namespace

const WaitClock& steady_wait_clock() {
  // Built on the first call and then shared by every caller.
  static const SteadyWaitClock clock;
  return clock;
}

}  // namespace korvel
