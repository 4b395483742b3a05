// One sync tick over the invoking session's channel links: workspace by
// workspace, each channel in cursor order.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/sync_lock.hpp"
#include "sync/budget.hpp"
#include "sync/channel_sync.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_pass.hpp"

namespace korvel {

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

using ChannelSyncFn =
    std::function<Result<ChannelSyncResult>(ApiClient&, const SessionLink&, ChannelSyncArgs)>;

struct TickOptions {
  bool dry_run = false;
  TickOrigin origin = TickOrigin::Foreground;
  TickBudget budget;
  std::optional<SyncLock> lock{};  // the machine sync lock the caller took; the tick releases it
  std::optional<LifecycleClaim> claim{};
  std::uint64_t lock_wait_secs = kSyncLockWaitSecs;  // each wait for the machine sync lock
  ChannelSyncFn sync_channel{};                      // sync_channel unless a test gives its own
  WaitProbe probe{};
  PassOptions pass{};  // the workspace passes' lock waits and publish step
  // The clock the tick's own waits for the machine sync lock count on.
  std::reference_wrapper<const WaitClock> clock = steady_wait_clock();
};

// Runs one tick over links (in fetch_session_links order) for user_id,
// starting after the channel tick-cursor.json names. The machine sync lock
// is held only to plan and publish, never while waiting for another thread,
// and is released on every return. In a dry run nothing is locked,
// admitted, created, transferred or written: each channel's report says
// what the tick would do.
std::expected<TickOutcome, TickFailure> run_sync_tick(ApiClient& client,
                                                      const std::vector<SessionLink>& links,
                                                      const std::string& user_id, TickOptions options);

}  // namespace korvel
