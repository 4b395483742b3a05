// A tick's time budget, and the probe that tests hang on every point where
// a tick waits for another thread.
#pragma once

#include <chrono>
#include <functional>

namespace korvel {

// The tick's time budget on the monotonic clock.
struct TickBudget {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration limit;

  // A clock reading before the start counts as no time elapsed.
  bool spent(std::chrono::steady_clock::time_point now) const {
    return now > started && now - started >= limit;
  }
  bool spent() const { return spent(std::chrono::steady_clock::now()); }
};

inline constexpr std::chrono::seconds kTickBudget{1800};

// Called just before a tick or a channel sync waits for one of its threads
// (a workspace pass, download workers). Empty in the program.
using WaitProbe = std::function<void()>;

inline void probe_wait(const WaitProbe& probe) {
  if (probe) probe();
}

}  // namespace korvel
