// One channel's sync, up to its download plan.
#pragma once

#include <string>

#include "backend/api.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/workspace_prep.hpp"

namespace korvel {

// The dry-run channel sync: reads the channel's sync state, session rows
// and views, verifies the recorded mirror files, plans the legacy renames
// as if they had happened, and reports what would be downloaded (as
// "{session id}.jsonl") and uploaded (the workspace's would-be jobs that
// have an open row here). Changes nothing on disk. Fails only when the
// session rows or the views (unless the channel is gone) cannot be read.
Result<ChannelSyncReport> sync_channel(ApiClient& client, const SessionLink& link,
                                       const WorkspacePlanning& workspace);

}  // namespace korvel
