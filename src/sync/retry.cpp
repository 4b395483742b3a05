/*
 * Decides when a failed transfer is tried again: count_failed_attempt bumps the count, classifies
 * the failure and either parks the record or schedules its next try from retry_delay_secs.
 * record_obligation_fault does this for a staged upload's record, and job_stop_reason tells a
 * worker why it should not start another job.
 */
#include "sync/retry.hpp"

#include <cmath>
#include <limits>

#include "backend/cooldown.hpp"
#include "backend/error_text.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {

double retry_delay_secs(std::uint32_t attempts) {
  static constexpr double kSchedule[] = {30, 30, 120, 600};
  // Indexed by the count after the increment, so attempts 1 gives 30, 2 gives 120, 3 gives 600,
  // and 4 or more give 1800 seconds.
  return attempts < std::size(kSchedule) ? kSchedule[attempts] : 1800;
}

bool is_access_refusal(const CommandError& error) {
  return error.kind == ErrorKind::Denied || error.kind == ErrorKind::NotLoggedIn;
}

void count_failed_attempt(RetryState& retry, const CommandError& error, double now) {
  // Stops at the uint32 maximum, so the count never wraps back to 0.
  if (retry.attempts < std::numeric_limits<std::uint32_t>::max()) ++retry.attempts;
  FaultRecord fault = describe_api_error(error, whole_unix_secs(now));
  retry.parked = is_access_refusal(error) || is_permanent_fault(fault.cls, fault.code);
  // A parked record carries next_retry_unix 0. For example, a second transient failure at now 1000
  // gives 1120.
  retry.next_retry_unix = retry.parked ? 0 : now + retry_delay_secs(retry.attempts);
  retry.last_fault = std::move(fault);
}

void record_obligation_fault(const std::filesystem::path& staging_dir, const CommandError& error) {
  std::optional<Obligation> obligation = read_obligation(staging_dir);
  if (!obligation) return;
  count_failed_attempt(*obligation, error, now_unix());
  // A lost count only retries sooner.
  (void)save_obligation(staging_dir, *obligation);
}

bool is_pl005_fault(const CommandError& error) { return fault_is(error, "rpc", "PL005"); }

std::optional<std::string_view> job_stop_reason(const TickBudget& budget, const std::atomic<bool>& stop,
                                                ServiceState& service) {
  // Checked in this order, so a spent budget is reported even while a drain is also requested.
  if (budget.spent()) return "budget";
  if (stop.load()) return "drain";
  if (active_cooldown(service, now_unix())) return "cooldown";
  return std::nullopt;
}

}  // namespace korvel
