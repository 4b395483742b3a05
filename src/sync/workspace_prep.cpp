#include "sync/workspace_prep.hpp"

#include "foundation/state_paths.hpp"
#include "sync/plan.hpp"
#include "sync/sync_state.hpp"

namespace korvel {
namespace {

Result<WorkspacePlanning> plan_dry_run(ApiClient& client, const std::vector<const SessionLink*>& links,
                                       const std::string& user_id) {
  auto reconciled = reconcile_mirrors(client, links, user_id, std::nullopt, /*dry_run=*/true);
  if (!reconciled) return std::unexpected(reconciled.error());
  ReconcilePlan& plan = *reconciled;

  WorkspacePlanning planning;
  planning.missing = std::move(plan.missing);
  for (PassChannel& channel : plan.channels)
    planning.rows_by_channel[channel.link.channel_id.str()] = std::move(channel.rows);

  std::vector<LocalTranscript> local;
  for (auto& [id, session] : plan.local_sessions) local.push_back(std::move(session.source));
  std::vector<DownloadJob> views;
  for (auto& [id, job] : plan.views) views.push_back(std::move(job));
  const SyncState store_state =
      read_sync_state(sync_state_path(workspace_store_dir(links.front()->workspace_id)));
  TransferPlan transfers = plan_transfers(local, views, store_state, {});
  planning.current_sessions.insert(transfers.up_to_date_local.begin(), transfers.up_to_date_local.end());
  for (const LocalTranscript& upload : transfers.uploads) planning.job_ids.push_back(upload.id.str());
  return planning;
}

}  // namespace

void WorkspacePassHandle::join(const WaitProbe& probe) {
  probe_wait(probe);
  joined_ = true;
}

Result<WorkspacePlanning> prepare_workspace(ApiClient& client, const std::vector<const SessionLink*>& links,
                                            const std::string& user_id, const PrepareOptions& options) {
  if (options.dry_run) return plan_dry_run(client, links, user_id);
  if (links.front()->store_bucket_id.empty())
    return std::unexpected(
        CommandError::api("the workspace names no store bucket; the server is older than this Korvel"));
  return WorkspacePlanning{};
}

}  // namespace korvel
