// What a finished tick means for its front-ends: one outcome word, and
// whether (and after how long) a background continuation should pick up
// what it left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/service_state.hpp"
#include "sync/tick.hpp"

namespace korvel {

// "blocked" or "error" when a report has errors or faulted waiting work
// ("blocked" when some failure needs a person), else "progress" when the
// budget ran out or work remains, else "synced".
std::string_view tick_outcome_word(const TickOutcome& outcome);

// none when nothing is left for a continuation. A cooldown in force wins
// (its remaining seconds, jittered, 1..3600); then 1 for a spent budget or
// work deferred for slots, budget, cooldown or a purge lock; then the
// earliest retry or cooldown end among the reports, 1..1800 s from now.
std::optional<std::uint64_t> continuation_delay_secs(const TickOutcome& outcome, ServiceState& service,
                                                     double now, double jitter);

}  // namespace korvel
