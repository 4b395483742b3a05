#include "sync/reconcile.hpp"

#include <system_error>

#include "backend/selects.hpp"
#include "facts/channel_entries.hpp"
#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "platform/fs.hpp"
#include "sync/manifest.hpp"
#include "sync/sync_state.hpp"

namespace korvel {
namespace {

bool access_refused(const CommandError& error) {
  return error.kind == ErrorKind::Denied || error.kind == ErrorKind::NotLoggedIn;
}

// The largest verified copy of the session among the workspace's channel
// mirrors (the first one on a tie). A copy counts when its object records
// a plain mirror file and a sha256 and the file has the recorded size;
// links, as directories or as files, never count.
std::optional<LocalTranscript> find_mirror_copy(const SafeId& session_id, const SafeId& workspace_id) {
  const std::string key = object_key(session_id);
  std::optional<LocalTranscript> best;
  std::error_code ec;
  std::filesystem::directory_iterator it(mirror_root(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    // Only real channel directories: a link could offer any file as a copy.
    std::error_code entry_ec;
    if (!is_channel_id(dir.filename().string()) || !it->is_directory(entry_ec) || it->is_symlink(entry_ec))
      continue;
    if (!mirror_holds_workspace(dir, workspace_id)) continue;
    SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
    auto object = state.objects.find(key);
    if (object == state.objects.end() || !object->second.sha256) continue;
    auto file = recorded_mirror_file(object->second);
    if (!file) continue;
    auto st = regular_file_stat(dir / *file, Follow::No);
    if (!st || st->size != object->second.size) continue;
    if (best && st->size <= best->size) continue;
    best = LocalTranscript{session_id, dir / *file, object->second.sha256, st->size, st->mtime};
  }
  return best;
}

// The mirror copy of each session looked for so far, found or not. The
// mirrors do not change while the reconcile runs (it holds the machine sync
// lock), so one look through them serves every channel that lists the
// session: each look reads every channel's manifest and sync state.
using CopyMemo = std::map<std::string, std::optional<LocalTranscript>>;

const std::optional<LocalTranscript>& mirror_copy(const SafeId& session_id, const SafeId& workspace_id,
                                                  CopyMemo& memo) {
  auto found = memo.find(session_id.str());
  if (found == memo.end())
    found = memo.emplace(session_id.str(), find_mirror_copy(session_id, workspace_id)).first;
  return found->second;
}

// For one channel, once its rows and views are read: each open row of this user gets a local
// source or is missing.
void plan_own_sessions(const std::vector<LinkedSession>& rows, const std::string& user_id,
                       const SafeId& workspace_id, ReconcilePlan& plan,
                       std::map<std::string, std::string>& missing, CopyMemo& copies) {
  for (const LinkedSession& row : rows) {
    if (row.owner_user_id != user_id || row.unlinked_at || plan.local_sessions.contains(row.id.str()))
      continue;
    std::optional<LocalTranscript> source;
    if (row.transcript_path && !row.transcript_path->empty()) {
      if (auto st = regular_file_stat(*row.transcript_path, Follow::Yes))
        source = LocalTranscript{row.id, *row.transcript_path, std::nullopt, st->size, st->mtime};
    }
    if (!source) source = mirror_copy(row.id, workspace_id, copies);
    if (source) {
      plan.local_sessions.emplace(row.id.str(), LocalSession{std::move(*source), row});
      missing.erase(row.id.str());
    } else {
      missing.emplace(row.id.str(), row.vendor_session_id);
    }
  }
}

}  // namespace

DownloadJob download_job_from_view(const ChannelView& view) {
  DownloadJob job{view.safe_session_id};
  job.state_key = object_key(view.safe_session_id);
  job.layout_tag = view.following ? layout_tag(view.generation, view.committed_us, view.layout_sha256)
                                  : "g" + std::to_string(view.generation) + ":pin" +
                                        std::to_string(view.segments.size()) + ":" + view.total_sha256;
  job.layout_sha256 = view.layout_sha256;
  job.total_sha256 = view.total_sha256;
  job.segments = view.segments;
  job.generation = view.generation;
  job.first_committed_unix = view.first_committed_unix;
  job.total_size = view.total_size;
  job.retained = view.retained;
  return job;
}

Result<ReconcilePlan> reconcile_mirrors(ApiClient& client, const std::vector<const SessionLink*>& links,
                                        const std::string& user_id,
                                        const std::optional<LifecycleClaim>& claim, ReconcileRun run) {
  ReconcilePlan plan;
  std::map<std::string, std::string> missing;
  CopyMemo copies;
  for (const SessionLink* link : links) {
    if (channel_state_word(*link)) continue;
    std::optional<AdmissionTicket> ticket;
    if (run == ReconcileRun::Admitted) {
      auto admitted = admit_channel_work(link->channel_id, claim);
      if (!admitted) continue;
      ticket = std::move(*admitted);
    }
    auto rows = list_channel_sessions(client, link->channel_id);
    if (!rows) return std::unexpected(rows.error());
    auto views = fetch_channel_views(client, link->channel_id);
    if (!views) {
      if (access_refused(views.error())) continue;
      return std::unexpected(views.error());
    }
    for (const ChannelView& view : *views)
      if (view.following && !plan.views.contains(view.session_id))
        plan.views.emplace(view.session_id, download_job_from_view(view));
    plan_own_sessions(*rows, user_id, link->workspace_id, plan, missing, copies);
    plan.channels.push_back(
        {*link, std::move(*rows), std::move(ticket), channel_mirror_dir(link->channel_id)});
  }
  for (auto it = plan.local_sessions.begin(); it != plan.local_sessions.end();) {
    if (it->second.source.sha256 && plan.views.contains(it->first)) {
      plan.covered_fallbacks.push_back(it->first);
      it = plan.local_sessions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, vendor] : missing) plan.missing.push_back({id, std::move(vendor)});
  return plan;
}

}  // namespace korvel
