// What preparing one workspace gives its channel syncs and its pass: the
// types shared by the preparation (workspace_prep) and the store's part of
// it (store_prep), so that neither header includes the other.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/rows.hpp"
#include "foundation/channel_epochs.hpp"
#include "sync/reconcile.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_pass.hpp"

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

// A prepared workspace: its planning data and, when a pass is to run, the
// pass's context.
struct PreparedWorkspace {
  WorkspacePlanning planning;
  std::optional<WorkspacePassContext> pass;
};

}  // namespace korvel
