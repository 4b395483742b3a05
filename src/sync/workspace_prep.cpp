/*
 * Prepares one workspace for a tick and later collects its pass. A dry run reconciles mirrors in
 * DryRun mode and plans transfers from the on-disk sync state to fill the planning only, with no
 * pass context. Otherwise preparation goes to the store path. WorkspacePassHandle keeps the
 * planning and may start a PassThread. On join, it turns the pass's result and the missing and
 * withheld lists into outcomes, caching them so later joins return the same object.
 */
#include "sync/workspace_prep.hpp"

#include "foundation/state_paths.hpp"
#include "sync/pass_join.hpp"
#include "sync/plan.hpp"
#include "sync/store_prep.hpp"
#include "sync/sync_state.hpp"

namespace korvel {
namespace {

Result<PreparedWorkspace> plan_dry_run(ApiClient& client, const std::vector<const SessionLink*>& links,
                                       const std::string& user_id) {
  auto reconciled = reconcile_mirrors(client, links, user_id, std::nullopt, ReconcileRun::DryRun);
  if (!reconciled) return std::unexpected(reconciled.error());
  ReconcilePlan& plan = *reconciled;

  PreparedWorkspace prepared;
  WorkspacePlanning& planning = prepared.planning;
  planning.missing = std::move(plan.missing);
  for (PassChannel& channel : plan.channels)
    planning.rows_by_channel[channel.link.channel_id.str()] = std::move(channel.rows);

  std::vector<LocalTranscript> local;
  local.reserve(plan.local_sessions.size());
  for (auto& [id, session] : plan.local_sessions) local.push_back(std::move(session.source));
  std::vector<DownloadJob> views;
  views.reserve(plan.views.size());
  for (auto& [id, job] : plan.views) views.push_back(std::move(job));
  // links must not be empty: front() picks the store directory from the first link's workspace.
  const SyncState store_state =
      read_sync_state(sync_state_path(workspace_store_dir(links.front()->workspace_id)))
          .value_or(SyncState{});
  // Only the up-to-date set and the upload list are kept, and prepared.pass stays empty, so a dry
  // run starts no pass.
  TransferPlan transfers = plan_transfers(local, views, store_state, {});
  planning.current_sessions.insert(transfers.up_to_date_local.begin(), transfers.up_to_date_local.end());
  for (const LocalTranscript& upload : transfers.uploads) planning.job_ids.push_back(upload.id.str());
  return prepared;
}

}  // namespace

WorkspacePassHandle::WorkspacePassHandle(WorkspacePlanning planning) : planning_(std::move(planning)) {}
WorkspacePassHandle::WorkspacePassHandle(WorkspacePassHandle&&) noexcept = default;
WorkspacePassHandle& WorkspacePassHandle::operator=(WorkspacePassHandle&&) noexcept = default;
WorkspacePassHandle::~WorkspacePassHandle() = default;

void WorkspacePassHandle::start(ApiClient& client, WorkspacePassContext context, const TickBudget& budget,
                                PassOptions options) {
  // The client is kept by pointer for join, so it must outlive the handle's join.
  client_ = &client;
  pass_ = PassThread::start(std::move(context), budget, std::move(options));
}

const PassOutcomes& WorkspacePassHandle::join(const WaitProbe& probe) {
  // probe_wait runs before the cache check, so every join calls it, not only the first.
  probe_wait(probe);
  if (!outcomes_) {
    if (pass_) {
      outcomes_ = join_workspace_pass(*client_, *pass_, planning_.missing, planning_.withheld);
    } else {
      outcomes_.emplace();
      outcomes_->missing = planning_.missing;
      outcomes_->waiting = planning_.withheld;
    }
  }
  return *outcomes_;
}

void WorkspacePassHandle::abandon(const WaitProbe& probe) {
  probe_wait(probe);
  // The thread is still joined so it ends before the handle is destroyed; its result is dropped.
  if (pass_ && !outcomes_) (void)pass_->join();  // its own records stay; the results go unread
}

Result<PreparedWorkspace> prepare_workspace(ApiClient& client, const std::vector<const SessionLink*>& links,
                                            const std::string& user_id, const PrepareOptions& options) {
  if (options.dry_run) return plan_dry_run(client, links, user_id);
  // origin and claim apply only on this store path.
  return prepare_workspace_store(client, links, user_id, options.origin, options.claim);
}

}  // namespace korvel
