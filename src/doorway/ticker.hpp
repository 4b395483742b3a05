// The doorway's background thread, "korvel-recovery": while the doorway
// lives it runs the hook-sync pass once a minute, or sooner when the last
// pass asked, so that background sync work owed by ended hooks resumes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace korvel {

// One pass over the sessions that owe background work, spawning children
// of `executable`; answers the unix time at which the next pass is due.
using HookSyncPass = std::function<double(const std::string& executable, double now)>;

// What the thread consults; each is called on the ticker thread.
struct TickerHooks {
  HookSyncPass pass;
  std::function<bool()> signed_in;  // whether credentials are stored
  std::function<double()> now;      // wall clock, unix seconds
};

struct TickerSchedule {
  std::chrono::milliseconds wake{500};  // how often the stop flag and the clock are looked at
  double first_pass_secs = 60;          // from the thread's start to its first pass
  double signed_out_secs = 60;          // the next look when no credentials are stored
};

class DoorwayTicker {
 public:
  // An empty executable gives a thread that ends at once and never passes.
  DoorwayTicker(std::string executable, TickerHooks hooks, TickerSchedule schedule = {});
  // Stops without waiting, like stop().
  ~DoorwayTicker();
  DoorwayTicker(const DoorwayTicker&) = delete;
  DoorwayTicker& operator=(const DoorwayTicker&) = delete;

  // Starts a new thread with a new stop flag; an earlier thread is let go.
  // When no thread can be started the ticker keeps none (not reported).
  void start();
  // Starts a thread when there is none, or when a stopped one has finished
  // (joining it); a running or still stopping thread is left alone.
  void ensure();
  // Sets the stop flag and lets the thread go, without waiting.
  void stop();
  // Sets the stop flag and waits, looking every 20 ms, up to `limit` for the
  // thread to finish; true (thread joined) when it did or there was none.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the ticker holds a thread.
  bool has_thread() const { return thread_.has_value(); }

 private:
  // What the thread and the owner share; a new one for every start.
  struct Flags {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
  };

  std::string executable_;
  TickerHooks hooks_;
  TickerSchedule schedule_;
  std::shared_ptr<Flags> flags_;
  std::optional<std::thread> thread_;
};

}  // namespace korvel
