// Readying one workspace before its channels are synced: the reconcile,
// the upload plan of the machine's own sessions, the planning data the
// channel syncs read, and the handle through which they meet the
// workspace's pass.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/lifecycle.hpp"
#include "sync/budget.hpp"
#include "sync/links.hpp"
#include "sync/reconcile.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {

// What the channel syncs of one workspace learn from its preparation.
struct WorkspacePlanning {
  std::set<std::string> current_sessions;  // own uploads already current: never downloaded
  std::vector<std::string> job_ids;        // the pass's uploads, in start order
  std::vector<MissingSession> missing;
  std::vector<WaitingTransfer> withheld;
  std::map<std::string, std::vector<LinkedSession>> rows_by_channel;
  std::optional<AdmissionTicket> store_ticket;  // none in a dry run
};

// A workspace's pass as its channel syncs and the tick see it: the
// planning data from the start, the pass's results once joined. A
// workspace without a pass has a handle that is joined from the start.
class WorkspacePassHandle {
 public:
  explicit WorkspacePassHandle(WorkspacePlanning planning = {}) : planning_(std::move(planning)) {}

  const WorkspacePlanning& planning() const { return planning_; }
  // Waits for the pass the first time; later calls return at once. The
  // probe runs first, every time: nobody may hold the machine sync lock here.
  void join(const WaitProbe& probe);
  bool joined() const { return joined_; }

 private:
  WorkspacePlanning planning_;
  bool joined_ = false;
};

struct PrepareOptions {
  TickOrigin origin = TickOrigin::Foreground;
  std::optional<LifecycleClaim> claim{};
  bool dry_run = false;
};

// Prepares the links of one workspace (all of the same workspace id).
// Dry run: reconciles without admission, reads the store's sync state and
// plans the uploads (job_ids are the would-be jobs, in plan order); admits,
// locks, creates and writes nothing. Otherwise the Api error "the workspace
// names no store bucket; the server is older than this Korvel" for a
// workspace without one; while no pass publishes, nothing else is planned.
Result<WorkspacePlanning> prepare_workspace(ApiClient& client, const std::vector<const SessionLink*>& links,
                                            const std::string& user_id, const PrepareOptions& options);

}  // namespace korvel
