// Readying a workspace's store on this machine before its channels sync:
// an unfinished store purge finished, the store admitted and its directory
// made, the workspace planned, obsolete upload obligations dropped, the
// uploads chosen and ordered, and the workspace pass's context assembled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "foundation/lifecycle.hpp"
#include "sync/links.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_planning.hpp"

namespace korvel {

// A token that expires within this long is refreshed before a pass gets
// it: the workers keep one token for the whole tick.
inline constexpr double kPassTokenMarginSecs = 1800;

// Prepares the store of the links' workspace (all of one workspace id) for
// a live tick. The Api error "the workspace names no store bucket; the
// server is older than this Korvel" for a workspace without one; every
// other failed step fails it too, after closing what it held. A plan
// without channels gives the planning data alone and writes no state.
Result<PreparedWorkspace> prepare_workspace_store(ApiClient& client,
                                                  const std::vector<const SessionLink*>& links,
                                                  const std::string& user_id, TickOrigin origin,
                                                  const std::optional<LifecycleClaim>& claim);

}  // namespace korvel
