#include "sync/channel_sync.hpp"

#include <sys/stat.h>

#include <map>
#include <system_error>
#include <unordered_set>

#include "backend/selects.hpp"
#include "facts/transcript_scan.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/staging.hpp"
#include "sync/mirror_names.hpp"
#include "sync/plan.hpp"
#include "sync/reconcile.hpp"
#include "sync/sync_state.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

using SessionIndex = std::map<std::string, const LinkedSession*>;

bool plain_regular_file(const std::filesystem::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A recorded mirror file that is missing, not a regular file, of another
// size or (when written after the last full check) of another digest.
bool mirror_file_damaged(const std::filesystem::path& dir, const ObjectState& object, double marker) {
  auto file = recorded_mirror_file(object);
  std::uint64_t size = 0;
  if (!plain_regular_file(dir / *file, &size) || size != object.size) return true;
  if ((marker == 0 || object.materialized_unix > marker) && object.sha256) {
    auto digest = file_sha256(dir / *file);
    return !digest || digest->second != *object.sha256;
  }
  return false;
}

// Checks every recorded mirror file; a damaged one loses its record so it
// is downloaded again. Gives the ids (or keys) that were reset.
std::vector<std::string> verify_mirror_files(const std::filesystem::path& dir, SyncState& state, double now) {
  std::vector<std::string> resets;
  for (auto& [key, object] : state.objects) {
    if (!recorded_mirror_file(object) || !mirror_file_damaged(dir, object, state.verified_marker_unix))
      continue;
    object.mirror_file.reset();
    object.materialized_unix = 0;
    resets.push_back(object_key_session(key).value_or(key));
  }
  if (resets.empty()) state.verified_marker_unix = now;
  return resets;
}

// Files of older mirrors named "{session id}.jsonl": each gets its current
// name, applied to the state as if renamed (nothing on disk changes).
// Gives the report lines and adds the new names to `names`.
std::vector<std::string> plan_legacy_renames(const std::filesystem::path& dir, SyncState& state,
                                             const SessionIndex& sessions,
                                             std::unordered_set<std::string>& names) {
  std::vector<std::string> lines;
  for (auto& [key, object] : state.objects) {
    if (recorded_mirror_file(object)) continue;
    auto key_id = object_key_session(key);
    auto id = key_id ? SafeId::parse(*key_id) : std::nullopt;
    if (!id) continue;  // a key must not lead outside dir
    const std::string old_name = id->str() + ".jsonl";
    if (!plain_regular_file(dir / old_name)) continue;
    auto row = sessions.find(id->str());
    const LinkedSession* session = row == sessions.end() ? nullptr : row->second;
    auto scan = read_session_facts(dir / old_name, session ? std::string_view(session->client) : "unknown");
    if (!scan) continue;
    auto [facts, new_name] = mirror_file_name(std::move(scan->facts), session, *id);
    lines.push_back(old_name + " -> " + new_name);
    object.mirror_file = new_name;
    object.facts = std::move(facts);
    names.insert(std::move(new_name));
  }
  return lines;
}

// The valid UTF-8 names in dir; none when it cannot be listed.
std::unordered_set<std::string> entry_names(const std::filesystem::path& dir) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (utf8::valid(name)) names.insert(std::move(name));
  }
  return names;
}

bool access_refused(const CommandError& error) {
  return error.kind == ErrorKind::Denied || error.kind == ErrorKind::NotLoggedIn;
}

}  // namespace

Result<ChannelSyncReport> sync_channel(ApiClient& client, const SessionLink& link,
                                       const WorkspacePlanning& workspace) {
  ChannelSyncReport report;
  report.channel_id = link.channel_id.str();
  report.channel_name = link.channel_name;
  report.workspace_name = link.workspace_name;
  const std::filesystem::path dir = channel_mirror_dir(link.channel_id);
  report.mirror_path = dir.string();
  SyncState state = read_sync_state(sync_state_path(dir));

  if (auto word = channel_state_word(link)) {
    report.skipped = std::string(*word);
    if (*word == "deleting") return report;
  }

  auto rows = list_channel_sessions(client, link.channel_id);
  if (!rows) return std::unexpected(rows.error());
  SessionIndex sessions;
  for (const LinkedSession& row : *rows) sessions.emplace(row.id.str(), &row);

  report.mirror_resets = verify_mirror_files(dir, state, now_unix());
  std::unordered_set<std::string> names = entry_names(dir);
  report.legacy_renames = plan_legacy_renames(dir, state, sessions, names);

  auto views = fetch_channel_views(client, link.channel_id);
  if (!views) {
    if (access_refused(views.error())) {
      auto live = channel_deletion_state(client, link.channel_id);
      if (live && !*live) {
        report.skipped = "retired";
        return report;
      }
    }
    return std::unexpected(views.error());
  }
  std::vector<DownloadJob> jobs;
  for (const ChannelView& view : *views)
    if (!workspace.current_sessions.contains(view.session_id)) jobs.push_back(download_job_from_view(view));

  TransferPlan plan = plan_transfers({}, jobs, state, names);
  report.up_to_date = plan.up_to_date;
  for (const std::string& id : workspace.job_ids) {
    auto row = sessions.find(id);
    if (row != sessions.end() && !row->second->unlinked_at) report.uploaded.push_back(id);
  }
  for (const DownloadJob& job : plan.downloads) report.downloaded.push_back(job.session_id.str() + ".jsonl");
  return report;
}

}  // namespace korvel
