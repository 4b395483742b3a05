// The one join of a workspace pass: its thread's result turned into the
// PassOutcomes every channel of the workspace folds, with the retry
// bookkeeping of the sessions whose publication was refused.
#pragma once

#include <vector>

#include "backend/api.hpp"
#include "sync/fold.hpp"
#include "sync/workspace_pass.hpp"

namespace korvel {

// For each refused (unrecorded) result in id order: asks whether any of
// its channels still links the session live (a failed query counts as
// live). Under admission and the store ticket, a live session's failure is
// counted in upload.json and a retired one's upload.json removed; retry_unix
// follows the record and fresh the answer. With admission closed nothing is
// written and fresh is cleared.
void settle_refused_sessions(ApiClient& client, const WorkspacePassContext& context,
                             std::map<std::string, PassSessionResult>& results);

// Waits for the pass and gives its outcomes; a failed or abnormal pass is
// the pass failure, stamped now.
PassOutcomes join_workspace_pass(ApiClient& client, PassThread& pass, std::vector<MissingSession> missing,
                                 std::vector<WaitingTransfer> waiting);

}  // namespace korvel
