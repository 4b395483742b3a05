// One sync tick over the invoking session's channel links: workspace by
// workspace, each channel in cursor order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {

// The tick's time budget on the monotonic clock.
struct TickBudget {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration limit;

  // A clock reading before the start counts as no time elapsed.
  bool spent(std::chrono::steady_clock::time_point now) const {
    return now > started && now - started >= limit;
  }
};

inline constexpr std::chrono::seconds kTickBudget{1800};

struct TickOutcome {
  std::vector<ChannelSyncReport> reports;  // one per channel, in processing order
  bool dry_run = false;
  bool budget_spent = false;
};

// A tick that failed as a whole; the reports made before are dropped.
struct TickFailure {
  std::vector<std::string> health_recorded;  // channels whose .health.json took the failure
  CommandError error;
};

struct TickOptions {
  bool dry_run = false;
  TickOrigin origin = TickOrigin::Foreground;
  TickBudget budget;
};

// Runs one tick over links (in fetch_session_links order) for user_id. In
// a dry run nothing is locked, admitted, created, transferred or written:
// each channel's report says what the tick would do.
std::expected<TickOutcome, TickFailure> run_sync_tick(ApiClient& client,
                                                      const std::vector<SessionLink>& links,
                                                      const std::string& user_id, const TickOptions& options);

}  // namespace korvel
