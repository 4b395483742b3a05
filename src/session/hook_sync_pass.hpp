// Resuming owed background sync work between turns: the due-spawn step
// (run by hook-sync and by the pass) and the whole pass that the doorway
// runs at start-up and from its ticker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "session/trigger_state.hpp"

namespace korvel {

// Children one due-spawn step starts at most, and how many of its markers
// it reads.
inline constexpr std::size_t kDueSpawnMax = 3;
inline constexpr std::size_t kDueSpawnScan = 64;
// Sessions one step marks "missing" at most.
inline constexpr std::size_t kMissingMarksMax = 4;
// A parked session rests this long before the pass re-opens it.
inline constexpr double kParkedRestSecs = 1800;

struct DueSpawn {
  std::string executable;                    // the running program
  std::optional<TriggerSession> excluded{};  // the session the caller just handled
  bool as_continuation = false;              // children carry --continuation (the pass)
  double now = 0;
  double min_interval = 30;  // seconds since a session's last start
};

// Starts children for up to three owed sessions (least recently started
// first) whose transcript still exists; marks up to four whose transcript
// is gone "missing", drops markers of records that no longer owe work.
// Nothing while a service cooldown lasts. Returns the children started.
std::size_t spawn_due_background_syncs(const DueSpawn& step);

// When a parked record (owing work, retried or reconciled out) may be
// re-opened; nullopt when it is not parked.
std::optional<double> reopen_time(const TriggerState& state);

// Under admission: re-opens parked records whose rest is over, runs the
// due-spawn step as a continuation with a 30 s floor, and answers when to
// run again: the earliest of now + 60, a cooldown's end + 1, a parked
// record's re-open time + 1, and now + 5 after a full step. Refused
// admission: now + 60, nothing touched. Never fails.
double run_hook_sync_pass(const std::string& executable, double now);

}  // namespace korvel
