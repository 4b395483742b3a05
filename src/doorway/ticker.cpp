#include "doorway/ticker.hpp"

#include <system_error>

#include "platform/socket.hpp"

namespace korvel {
namespace {

constexpr auto kStopLook = std::chrono::milliseconds(20);

// The flag is looked at before every sleep and after every pass, never
// during one: a stop lands within one wake when asleep, after the pass
// otherwise.
void run_ticker(const std::string& executable, const TickerHooks& hooks, const TickerSchedule& schedule,
                const std::atomic<bool>& stop) {
  if (executable.empty()) return;
  double due = hooks.now() + schedule.first_pass_secs;
  while (!stop.load()) {
    std::this_thread::sleep_for(schedule.wake);
    const double now = hooks.now();
    if (due > now) continue;
    due = hooks.signed_in() ? hooks.pass(executable, now) : now + schedule.signed_out_secs;
  }
}

}  // namespace

DoorwayTicker::DoorwayTicker(std::string executable, TickerHooks hooks, TickerSchedule schedule)
    : executable_(std::move(executable)), hooks_(std::move(hooks)), schedule_(schedule) {}

DoorwayTicker::~DoorwayTicker() { stop(); }

void DoorwayTicker::start() {
  if (thread_) {
    thread_->detach();
    thread_.reset();
  }
  flags_ = std::make_shared<Flags>();
  try {
    // The thread works on its own copies and its own share of the flags.
    thread_.emplace([executable = executable_, hooks = hooks_, schedule = schedule_, flags = flags_] {
      name_current_thread("korvel-recovery");
      run_ticker(executable, hooks, schedule, flags->stop);
      flags->finished.store(true);
    });
  } catch (const std::system_error&) {
    thread_.reset();
  }
}

void DoorwayTicker::ensure() {
  if (!thread_) return start();
  if (!flags_->stop.load() || !flags_->finished.load()) return;
  thread_->join();
  thread_.reset();
  start();
}

void DoorwayTicker::stop() {
  if (flags_) flags_->stop.store(true);
  if (thread_) {
    thread_->detach();
    thread_.reset();
  }
}

bool DoorwayTicker::wait_stopped(std::chrono::milliseconds limit) {
  if (!thread_) return true;
  flags_->stop.store(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flags_->finished.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopLook);
  }
  thread_->join();
  thread_.reset();
  return true;
}

}  // namespace korvel
