/*
 * Prepares one workspace's store for a sync pass. prepare_workspace_store checks the bucket and
 * lifecycle binding, finishes a purge left draining, admits the store, reconciles the channel
 * mirrors and drops obligations that views now cover. It then plans the jobs: due uploads, plus
 * current sessions that some linking mirror still lacks, reordered by the saved upload cursor. It
 * writes the store's sync state before opening storage and the store client. The returned pass
 * context holds the ticket, the channels, the views and the job order for the workers.
 */
#include "sync/store_prep.hpp"

#include <map>

#include "foundation/channel_epochs.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/tree_remove.hpp"
#include "store/obligation.hpp"
#include "store/store_client.hpp"
#include "sync/cursors.hpp"
#include "sync/plan.hpp"
#include "sync/publish_helpers.hpp"
#include "sync/purge.hpp"
#include "sync/reconcile.hpp"
#include "sync/sync_state.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Finishes a store purge that was left draining: the directory goes (never
// following a link in it) and the epoch advances, under the exclusive
// store lock. A lock still busy leaves it to admission to refuse.
Status finish_store_purge(const SafeId& store_id, const fs::path& store_dir) {
  // No lifecycle record, or one that is not draining, means there is nothing to finish.
  if (!read_channel_lifecycle(store_id).value_or(ChannelLifecycle{}).draining) return {};
  auto lock = lock_channel_exclusive_until(store_id, kInterruptedPurgeWaitSecs);
  if (!lock) return std::unexpected(lock.error());
  // A busy lock returns success without removing anything, leaving the draining store for
  // admission to refuse.
  if (!*lock) return {};
  if (std::error_code ec = remove_tree_nofollow(store_dir)) return std::unexpected(io_error_to_error(ec));
  // The epoch moves only after the tree is gone, so a failed removal leaves the epoch as it was.
  if (auto advanced = advance_channel_epoch(store_id); !advanced) return std::unexpected(advanced.error());
  return {};
}

// Drops the upload obligations of sessions a channel's view now covers,
// each under its staging lock; busy ones wait for a later tick.
Status drop_covered_obligations(const SafeId& store_id, const AdmissionTicket& ticket,
                                const fs::path& store_dir, const std::vector<std::string>& sessions) {
  if (sessions.empty()) return {};
  // A wait of 0 means that if the store lock is busy, nothing is dropped this tick.
  auto lock = lock_channel_shared_until(store_id, 0);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};
  // Admission is checked again under the lock, because the ticket was issued before the lock was
  // taken.
  if (auto admitted = recheck_channel_admission(ticket); !admitted) return std::unexpected(admitted.error());
  for (const std::string& session : sessions) {
    auto id = SafeId::parse(session);
    if (!id) continue;
    const fs::path entry = staging_dir(store_dir, *id);
    if (!read_obligation(entry)) continue;
    auto entry_lock = try_lock_named(entry);
    if (!entry_lock) return std::unexpected(entry_lock.error());
    // A staging entry whose lock is held elsewhere keeps its obligation. Only a locking error ends
    // the call.
    if (*entry_lock) remove_obligation(entry);
  }
  return {};
}

// The current sessions that a channel linking them lacks in its mirror, in
// plan order: the pass places each there from its transcript.
std::vector<LocalTranscript> unplaced_sessions(const ReconcilePlan& plan,
                                               const std::vector<std::string>& current) {
  // Keyed by channel pointer, which stays valid only while plan.channels is left unchanged.
  std::map<const PassChannel*, SyncState> states;  // each mirror's state, read once
  std::vector<LocalTranscript> unplaced;
  for (const std::string& id : current) {
    auto local = plan.local_sessions.find(id);
    auto view = plan.views.find(id);
    // Only sessions that have both a local source and a followed view can be placed.
    if (local == plan.local_sessions.end() || view == plan.views.end()) continue;
    const LocalTranscript& source = local->second.source;
    std::size_t cursor = 0;
    // Walks every channel that links the session. The first mirror lacking the view's layout tag
    // adds the session once, and the walk stops there.
    while (const PassChannel* channel = next_linking_channel(plan.channels, cursor, source.id)) {
      auto state = states.find(channel);
      if (state == states.end())
        state =
            states
                .emplace(channel, read_sync_state(sync_state_path(channel->mirror_dir)).value_or(SyncState{}))
                .first;
      if (!mirror_holds_snapshot(channel->mirror_dir, state->second, source.id, view->second.layout_tag)) {
        unplaced.push_back(source);
        break;
      }
    }
  }
  return unplaced;
}

// The storage context the pass's workers keep for the whole tick, its
// token refreshed first when it would run out within the tick.
Result<StorageContext> pass_storage(ApiClient& client) {
  // Refreshes once now is within kPassTokenMarginSecs of expires_at. Without credentials the
  // context is built as it is.
  if (client.credentials && now_unix() >= client.credentials->expires_at - kPassTokenMarginSecs) {
    if (auto refreshed = refresh_session(client); !refreshed) return std::unexpected(refreshed.error());
  }
  return storage_context(client);
}

}  // namespace

Result<PreparedWorkspace> prepare_workspace_store(ApiClient& client,
                                                  const std::vector<const SessionLink*>& links,
                                                  const std::string& user_id, TickOrigin origin,
                                                  const std::optional<LifecycleClaim>& claim) {
  // Expects links to be non-empty and all from one workspace; the first link supplies the
  // workspace, bucket and store ids.
  const SessionLink& first = *links.front();
  if (first.store_bucket_id.empty())
    return std::unexpected(
        CommandError::api("the workspace names no store bucket; the server is older than this Korvel"));
  auto store_id = store_lock_channel_id(first.workspace_id);
  if (!store_id) return std::unexpected(store_id.error());
  const fs::path store_dir = workspace_store_dir(first.workspace_id);
  if (claim) {
    if (auto bound = check_lifecycle_binding(claim->lifecycle_id); !bound)
      return std::unexpected(bound.error());
  }
  // The purge is finished before admission, so a store whose purge completes here can be admitted
  // in this same tick.
  if (auto finished = finish_store_purge(*store_id, store_dir); !finished)
    return std::unexpected(finished.error());
  auto ticket = admit_channel_work(*store_id, claim);
  if (!ticket) return std::unexpected(ticket.error());
  if (auto made = create_dir_all(store_dir, 0777); !made) return std::unexpected(made.error());
  SyncState state = read_sync_state(sync_state_path(store_dir)).value_or(SyncState{});

  auto reconciled = reconcile_mirrors(client, links, user_id, claim, ReconcileRun::Admitted);
  if (!reconciled) return std::unexpected(reconciled.error());
  ReconcilePlan& plan = *reconciled;
  // covered_fallbacks are the mirror-copy sources that reconcile_mirrors removed because a view
  // holds them.
  if (auto dropped = drop_covered_obligations(*store_id, *ticket, store_dir, plan.covered_fallbacks);
      !dropped)
    return std::unexpected(dropped.error());

  PreparedWorkspace prepared;
  WorkspacePlanning& planning = prepared.planning;
  planning.store_ticket = *ticket;
  planning.missing = plan.missing;
  for (const PassChannel& channel : plan.channels)
    planning.rows_by_channel[channel.link.channel_id.str()] = channel.rows;
  // rows_by_channel and missing are filled even when no channel is left, and then pass is left
  // default-constructed.
  if (plan.channels.empty()) return prepared;

  std::vector<LocalTranscript> local;
  local.reserve(plan.local_sessions.size());
  for (const auto& [id, session] : plan.local_sessions) local.push_back(session.source);
  std::vector<DownloadJob> views;
  views.reserve(plan.views.size());
  for (const auto& [id, job] : plan.views) views.push_back(job);
  TransferPlan transfers = plan_transfers(local, views, state, {});
  // A current session that a mirror lacks is a job: placing it counts as
  // publishing, which no channel sync downloads either.
  std::vector<LocalTranscript> unplaced = unplaced_sessions(plan, transfers.up_to_date_local);
  planning.current_sessions.insert(transfers.up_to_date_local.begin(), transfers.up_to_date_local.end());
  // A session that still needs placing is not current: it leaves current_sessions and becomes a
  // job.
  for (const LocalTranscript& job : unplaced) planning.current_sessions.erase(job.id.str());
  std::vector<LocalTranscript> jobs = std::move(transfers.uploads);
  // Only the planned uploads are withheld by origin and time. Unplaced sessions are appended
  // afterwards and are never withheld.
  withhold_undue_uploads(jobs, store_dir, origin, now_unix(), planning.withheld);
  jobs.insert(jobs.end(), unplaced.begin(), unplaced.end());
  const Cursors cursors = read_cursors(store_dir).value_or(Cursors{});
  // Reorders the jobs relative to cursors.upload_after, comparing session ids.
  rotate_after(jobs, cursors.upload_after, [](const LocalTranscript& job) { return job.id.str(); });
  for (const LocalTranscript& job : jobs) planning.job_ids.push_back(job.id.str());

  // The state is saved with the current version before storage is opened, so a later failure still
  // leaves it written.
  state.version = kSyncStateVersion;
  if (auto written = write_sync_state(sync_state_path(store_dir), state); !written)
    return std::unexpected(written.error());

  auto storage = pass_storage(client);
  if (!storage) return std::unexpected(storage.error());
  auto store = open_store_client(client);
  if (!store) return std::unexpected(store.error());
  prepared.pass = WorkspacePassContext{.workspace_id = first.workspace_id,
                                       .bucket_id = first.store_bucket_id,
                                       .store_dir = store_dir,
                                       .store_ticket = std::move(*ticket),
                                       .storage = std::move(*storage),
                                       .store = std::move(*store),
                                       .channels = std::move(plan.channels),
                                       .planned_uploads = std::move(plan.views),
                                       .jobs = std::move(jobs),
                                       .download_after = cursors.download_after,
                                       .upload_after = cursors.upload_after,
                                       .local_sessions = std::move(plan.local_sessions)};
  return prepared;
}

}  // namespace korvel
