// When a failed transfer is tried again or parked for good, and why a
// worker may not start its next job now.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/service_state.hpp"
#include "foundation/error.hpp"
#include "store/retry_state.hpp"
#include "sync/budget.hpp"

namespace korvel {

// Seconds to the next try after the attempts-th failure: 30, 120, 600,
// then 1800 for every later one.
double retry_delay_secs(std::uint32_t attempts);

// The backend refused the caller (Denied) or nobody is signed in.
bool is_access_refusal(const CommandError& error);

// Counts one failed attempt: attempts + 1 (saturating), last_fault the
// classified failure at now (whole seconds); an access refusal or a
// permanent fault parks (next retry 0), any other waits retry_delay_secs.
void count_failed_attempt(RetryState& retry, const CommandError& error, double now);

// Counts a failed upload in the upload.json of staging_dir (count_failed_attempt
// at the wall-clock time); nothing without a record, and a failed save is
// dropped: the next attempt only comes sooner.
void record_obligation_fault(const std::filesystem::path& staging_dir, const CommandError& error);

// A Transfer fault of class "rpc" with code "PL005": the server refused the
// publication itself, which no retry of this machine's changes.
bool is_pl005_fault(const CommandError& error);

// "budget" once the budget is spent, else "drain" once the stop flag is
// set, else "cooldown" while a service cooldown is in force, else none.
std::optional<std::string_view> job_stop_reason(const TickBudget& budget, const std::atomic<bool>& stop,
                                                ServiceState& service);

}  // namespace korvel
