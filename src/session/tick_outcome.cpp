/*
 * Turns a finished tick's reports into one outcome word and into the delay before a background
 * continuation, the delay also reading the service cooldown.
 */
#include "session/tick_outcome.hpp"

#include <algorithm>

#include "backend/cooldown.hpp"
#include "session/background.hpp"

namespace korvel {
namespace {

// True when a report was skipped for budget or cooldown, or left any session for slots, budget,
// cooldown or channel_locked; such a report asks for a continuation after 1 s.
bool defers_briefly(const ChannelSyncReport& r) {
  if (r.skipped == "budget" || r.skipped == "cooldown") return true;
  for (const RemainingSession& row : r.remaining)
    if (row.reason == "slots" || row.reason == "budget" || row.reason == "cooldown" ||
        row.reason == "channel_locked")
      return true;
  return false;
}

}  // namespace

std::string_view tick_outcome_word(const TickOutcome& outcome) {
  bool failed = false, remaining = false;
  std::uint64_t blocking = 0;
  for (const ChannelSyncReport& r : outcome.reports) {
    failed = failed || !r.errors.empty() || !r.obligation_faults.empty();
    remaining = remaining || !r.remaining.empty();
    blocking += r.blocking_failures;
  }
  // Errors outrank remaining work, and blocking sums over every report: errors in one report plus
  // 2 blocking failures anywhere give "blocked".
  if (failed) return blocking > 0 ? "blocked" : "error";
  if (outcome.budget_spent || remaining) return "progress";
  return "synced";
}

std::optional<std::uint64_t> continuation_delay_secs(const TickOutcome& outcome, ServiceState& service,
                                                     double now, double jitter) {
  if (auto cooldown = active_cooldown(service, now)) {
    // At least 1 s even when the cooldown ends within the second; the jittered value is clamped
    // again to 1..3600.
    std::uint64_t wait = std::max<std::uint64_t>(ceil_secs(cooldown->until_unix - now), 1);
    return std::clamp<std::uint64_t>(ceil_secs(jitter_secs(static_cast<double>(wait), jitter)), 1, 3600);
  }
  if (outcome.budget_spent) return 1;
  for (const ChannelSyncReport& r : outcome.reports)
    if (defers_briefly(r)) return 1;
  // 0 stands for no time seen, and non-positive times are ignored: a retry at now+30.2 beats a
  // cooldown end at now+90.
  double earliest = 0;
  for (const ChannelSyncReport& r : outcome.reports)
    for (double t : {r.earliest_retry_unix, r.cooldown_until_unix})
      if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
  if (earliest == 0) return std::nullopt;
  return std::clamp<std::uint64_t>(ceil_secs(earliest - now), 1, 1800);
}

}  // namespace korvel
