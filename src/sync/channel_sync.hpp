// One channel's sync: its gate and admission (finishing a purge it was
// left draining in), the mirror checks and legacy renames, the download
// plan, the downloads, and the finishing section under the machine sync
// lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/api.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/sync_lock.hpp"
#include "sync/budget.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_prep.hpp"

namespace korvel {

struct ChannelSyncArgs {
  const std::string& user_id;
  bool dry_run = false;
  std::optional<std::filesystem::path> target_dir{};  // an export fills this instead of the mirror
  bool export_ = false;
  TickOrigin origin = TickOrigin::Foreground;
  std::optional<SyncLock> lock{};  // the caller's machine sync lock, moved in
  const TickBudget& budget;
  const std::optional<LifecycleClaim>& claim;
  WorkspacePassHandle& workspace;
  WaitProbe probe{};
};

struct ChannelSyncResult {
  ChannelSyncReport report;
  // The caller's lock when the sync ended before its downloads, else the
  // lock its finishing section took ("sync finalize").
  std::optional<SyncLock> lock;
};

// Syncs one channel into its mirror directory (or target_dir). A dry run
// plans only: nothing renamed, written or downloaded; its report lists the
// "{session id}.jsonl" names it would fetch. Fails as a whole only when
// the session rows, the views (unless the channel is gone), the workers'
// storage context or the finishing lock cannot be had; whatever lock it
// holds is released then. Every other failure is in the report.
Result<ChannelSyncResult> sync_channel(ApiClient& client, const SessionLink& link, ChannelSyncArgs args);

}  // namespace korvel
