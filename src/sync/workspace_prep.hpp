// Readying one workspace before its channels are synced: the reconcile,
// the upload plan of the machine's own sessions, and the planning data the
// channel syncs read.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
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
};

// The dry-run preparation of the links of one workspace: reconciles
// without admission, reads the store's sync state and plans the uploads
// (job_ids are the would-be jobs, in plan order). Admits, locks, creates
// and writes nothing.
Result<WorkspacePlanning> prepare_workspace(ApiClient& client, const std::vector<const SessionLink*>& links,
                                            const std::string& user_id);

}  // namespace korvel
