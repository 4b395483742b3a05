// Readying one workspace before its channels are synced: the planning data
// the channel syncs read, and the handle through which they meet the
// workspace's pass.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "foundation/lifecycle.hpp"
#include "sync/budget.hpp"
#include "sync/fold.hpp"
#include "sync/links.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_pass.hpp"
#include "sync/workspace_planning.hpp"

namespace korvel {

// A workspace's pass as its channel syncs and the tick see it: the
// planning data from the start, the pass's outcomes once joined. A
// workspace without a pass has a handle that is joined from the start,
// with empty outcomes.
class WorkspacePassHandle {
 public:
  explicit WorkspacePassHandle(WorkspacePlanning planning = {});
  WorkspacePassHandle(WorkspacePassHandle&&) noexcept;
  WorkspacePassHandle& operator=(WorkspacePassHandle&&) noexcept;
  // Waits for a pass nobody joined.
  ~WorkspacePassHandle();

  // Starts the pass over context on its own thread; the client (for the
  // join's link queries) and the budget must outlive the handle.
  void start(ApiClient& client, WorkspacePassContext context, const TickBudget& budget,
             PassOptions options = {});

  const WorkspacePlanning& planning() const { return planning_; }
  // Waits for the pass the first time; later calls return the same
  // outcomes at once. The probe runs first, every time: nobody may hold the
  // machine sync lock here.
  const PassOutcomes& join(const WaitProbe& probe);
  bool joined() const { return outcomes_.has_value(); }
  // Waits for a pass whose results nobody will read (the tick failed).
  void abandon(const WaitProbe& probe);

 private:
  WorkspacePlanning planning_;
  ApiClient* client_ = nullptr;
  std::unique_ptr<PassThread> pass_;
  std::optional<PassOutcomes> outcomes_;
};

struct PrepareOptions {
  TickOrigin origin = TickOrigin::Foreground;
  std::optional<LifecycleClaim> claim{};
  bool dry_run = false;
};

// Prepares the links of one workspace (all of the same workspace id).
// Dry run: reconciles without admission, reads the store's sync state and
// plans the uploads (job_ids are the would-be jobs, in plan order); admits,
// locks, creates and writes nothing, and runs no pass. Otherwise
// prepare_workspace_store.
Result<PreparedWorkspace> prepare_workspace(ApiClient& client, const std::vector<const SessionLink*>& links,
                                            const std::string& user_id, const PrepareOptions& options);

}  // namespace korvel
