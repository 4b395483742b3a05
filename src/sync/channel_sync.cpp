#include "sync/channel_sync.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <system_error>
#include <unordered_set>

#include "backend/cooldown.hpp"
#include "backend/selects.hpp"
#include "facts/transcript_scan.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/staging.hpp"
#include "sync/channel_download.hpp"
#include "sync/cursors.hpp"
#include "sync/finalize.hpp"
#include "sync/fold.hpp"
#include "sync/mirror_dir.hpp"
#include "sync/mirror_names.hpp"
#include "sync/plan.hpp"
#include "sync/purge.hpp"
#include "sync/reconcile.hpp"
#include "sync/retry.hpp"
#include "sync/session_scans.hpp"
#include "sync/sync_state.hpp"
#include "sync/tick_bookkeeping.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using SessionIndex = std::map<std::string, const LinkedSession*>;

bool plain_regular_file(const fs::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A recorded mirror file that is missing, not a regular file, of another
// size or (when written after the last full check) of another digest.
bool mirror_file_damaged(const fs::path& dir, const ObjectState& object, double marker) {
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
std::vector<std::string> verify_mirror_files(const fs::path& dir, SyncState& state, double now) {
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

struct LegacyRename {
  std::string key;
  std::string old_name;
  std::string new_name;
  SessionFacts facts;
};

// Files of older mirrors named "{session id}.jsonl", each with its current
// name.
std::vector<LegacyRename> find_legacy_files(const fs::path& dir, const SyncState& state,
                                            const SessionIndex& sessions) {
  std::vector<LegacyRename> renames;
  for (const auto& [key, object] : state.objects) {
    if (recorded_mirror_file(object)) continue;
    auto key_id = object_key_session(key);
    auto id = key_id ? SafeId::parse(*key_id) : std::nullopt;
    if (!id) continue;  // a key must not lead outside dir
    std::string old_name = id->str() + ".jsonl";
    if (!plain_regular_file(dir / old_name)) continue;
    auto row = sessions.find(id->str());
    const LinkedSession* session = row == sessions.end() ? nullptr : row->second;
    auto scan = read_session_facts(dir / old_name, session ? std::string_view(session->client) : "unknown");
    if (!scan) continue;
    auto [facts, new_name] = mirror_file_name(std::move(scan->facts), session, *id);
    renames.push_back({key, std::move(old_name), std::move(new_name), std::move(facts)});
  }
  return renames;
}

// Renames the legacy files (a dry run only pretends, on its copy of the
// state) and gives the report lines.
std::vector<std::string> apply_legacy_renames(const fs::path& dir, SyncState& state,
                                              std::vector<LegacyRename> renames, bool dry_run,
                                              ChannelSyncReport& report) {
  std::vector<std::string> lines;
  for (LegacyRename& rename : renames) {
    lines.push_back(rename.old_name + " -> " + rename.new_name);
    if (!dry_run && ::rename((dir / rename.old_name).c_str(), (dir / rename.new_name).c_str()) != 0) {
      add_error(report, errno_to_error(), "migrate " + (dir / rename.old_name).string());
      continue;
    }
    ObjectState& object = state.objects[rename.key];
    object.mirror_file = rename.new_name;
    object.facts = std::move(rename.facts);
  }
  return lines;
}

// The valid UTF-8 names in dir; none when it cannot be listed.
std::unordered_set<std::string> entry_names(const fs::path& dir) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (utf8::valid(name)) names.insert(std::move(name));
  }
  return names;
}

// Finishes a purge the channel was left draining in: its mirror goes and
// its epoch advances, under its exclusive lock. Only a draining channel:
// any other refusal (a stale claim) must leave the mirror alone, and a
// reset under way does the purging itself.
bool finish_interrupted_purge(const SafeId& channel_id) {
  if (!read_channel_lifecycle(channel_id).value_or(ChannelLifecycle{}).draining || reset_in_progress())
    return false;
  return finish_channel_purge(channel_id, kInterruptedPurgeWaitSecs).has_value();
}

// The channel's admission for this sync, or the skip word that ends it.
std::expected<AdmissionTicket, std::string> admit_channel(const SessionLink& link,
                                                          const std::optional<LifecycleClaim>& claim,
                                                          const fs::path& dir, SyncState& state,
                                                          ChannelSyncReport& report) {
  if (claim && !check_lifecycle_binding(claim->lifecycle_id)) return std::unexpected("stale_lifecycle");
  auto ticket = admit_channel_work(link.channel_id, claim);
  if (ticket) return std::move(*ticket);
  if (finish_interrupted_purge(link.channel_id)) {
    state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
    ticket = admit_channel_work(link.channel_id, claim);
    if (ticket) return std::move(*ticket);
  }
  const std::string& refusal = ticket.error().text();
  if (claim &&
      (!check_lifecycle_binding(claim->lifecycle_id) || refusal.find("opened after") != std::string::npos))
    return std::unexpected("stale_lifecycle");
  add_error(report, ticket.error(), "admission refused");
  return std::unexpected("draining");
}

// A read refused because a cooldown began meanwhile (the workspace pass
// runs beside this sync): the channel waits like one the tick deferred.
bool deferred_by_cooldown(const CommandError& error, ApiClient& client, ChannelSyncArgs& args,
                          const SessionLink& link, ChannelSyncResult& result) {
  if (args.dry_run || !is_cooldown_refusal(error)) return false;
  auto cooldown = active_cooldown(*client.state, now_unix());
  result.lock.reset();  // nobody waits for the pass while holding it
  result.report.skipped = "cooldown";
  result.report.cooldown_until_unix = cooldown ? cooldown->until_unix : 0;
  defer_with_pass(args.workspace, result.report, link, args.claim, args.probe);
  return true;
}

std::set<std::string> session_ids(const std::vector<DownloadJob>& jobs) {
  std::set<std::string> ids;
  for (const DownloadJob& job : jobs) ids.insert(job.session_id.str());
  return ids;
}

}  // namespace

Result<ChannelSyncResult> sync_channel(ApiClient& client, const SessionLink& link, ChannelSyncArgs args) {
  ChannelSyncResult result{{}, std::move(args.lock)};
  ChannelSyncReport& report = result.report;
  report.channel_id = link.channel_id.str();
  report.channel_name = link.channel_name;
  report.workspace_name = link.workspace_name;
  const fs::path dir = args.target_dir ? *args.target_dir : channel_mirror_dir(link.channel_id);
  report.mirror_path = dir.string();
  SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});

  if (auto word = channel_state_word(link)) {
    report.skipped = std::string(*word);
    if (*word == "deleting") return result;
  } else if (args.export_) {
    report.skipped = "export";
  }

  // Nothing is written through a link in the mirror's place: the purge of
  // a deleted channel could never remove what went there.
  if (!args.target_dir) {
    if (auto writable = writable_mirror_dir(dir); !writable) {
      add_error(report, writable.error());
      return result;
    }
  }

  std::optional<AdmissionTicket> ticket;
  if (!args.target_dir && !args.dry_run) {
    auto admitted = admit_channel(link, args.claim, dir, state, report);
    if (!admitted) {
      report.skipped = admitted.error();
      return result;
    }
    ticket = std::move(*admitted);
  }

  auto rows = list_channel_sessions(client, link.channel_id);
  if (!rows && deferred_by_cooldown(rows.error(), client, args, link, result)) return result;
  if (!rows) return std::unexpected(rows.error());
  SessionIndex sessions;
  for (const LinkedSession& row : *rows) sessions.emplace(row.id.str(), &row);

  report.mirror_resets = verify_mirror_files(dir, state, now_unix());
  std::vector<LegacyRename> legacy = find_legacy_files(dir, state, sessions);
  std::vector<std::string> legacy_names;
  legacy_names.reserve(legacy.size());
  for (const LegacyRename& rename : legacy) legacy_names.push_back(rename.new_name);
  report.legacy_renames = apply_legacy_renames(dir, state, std::move(legacy), args.dry_run, report);

  auto views = fetch_channel_views(client, link.channel_id);
  if (!views && deferred_by_cooldown(views.error(), client, args, link, result)) return result;
  if (!views) {
    if (is_access_refusal(views.error())) {
      auto live = channel_deletion_state(client, link.channel_id);
      if (live && !*live) {
        report.skipped = "retired";
        return result;
      }
    }
    return std::unexpected(views.error());
  }
  const WorkspacePlanning& planning = args.workspace.planning();
  // This machine's own sessions come from its transcripts: neither a current
  // upload nor one the pass is publishing right now is downloaded.
  const std::set<std::string> publishing(planning.job_ids.begin(), planning.job_ids.end());
  std::vector<DownloadJob> jobs;
  for (const ChannelView& view : *views)
    if (!planning.current_sessions.contains(view.session_id) && !publishing.contains(view.session_id))
      jobs.push_back(download_job_from_view(view));

  std::unordered_set<std::string> names = entry_names(dir);
  if (args.dry_run) names.insert(legacy_names.begin(), legacy_names.end());
  TransferPlan plan = plan_transfers({}, jobs, state, names);
  report.up_to_date = plan.up_to_date;

  if (args.dry_run) {
    args.workspace.join(args.probe);
    for (const std::string& id : planning.job_ids) {
      auto row = sessions.find(id);
      if (row != sessions.end() && !row->second->unlinked_at) report.uploaded.push_back(id);
    }
    for (const DownloadJob& job : plan.downloads)
      report.downloaded.push_back(job.session_id.str() + ".jsonl");
    return result;
  }

  const std::set<std::string> planned = session_ids(plan.downloads);
  std::vector<DownloadJob> due = hold_back_undue(dir, args.origin, std::move(plan.downloads), report);
  Cursors cursors = read_cursors(dir).value_or(Cursors{});
  rotate_after(due, cursors.download_after, [](const DownloadJob& job) { return job.session_id.str(); });

  state.version = kSyncStateVersion;
  if (auto written = write_sync_state(sync_state_path(dir), state); !written)
    add_error(report, written.error(), "state");

  // Downloads run without the machine sync lock; workers take it briefly to
  // publish, so holding it here would make them wait on this thread.
  result.lock.reset();
  DownloadRun run{client, link, *rows, dir, args.budget, ticket, args.probe};
  if (auto ran = run_channel_downloads(run, std::move(due), report, cursors.download_after); !ran)
    return std::unexpected(ran.error());
  const PassOutcomes& outcomes = args.workspace.join(args.probe);
  fold_channel_outcomes(report, outcomes, &*rows, link.channel_id.str());
  // Own sessions the pass did not publish are scanned only when due: an
  // open turn or an unreported map would otherwise wait for a re-publish.
  if (!args.export_) scan_due_sessions(report, report.channel_id, *rows, args.user_id, now_unix());

  auto finishing = acquire_sync_lock("sync finalize", kSyncLockWaitSecs, run.clock);
  if (!finishing) return std::unexpected(finishing.error());
  result.lock = std::move(*finishing);
  if (ticket) {
    if (auto still = recheck_channel_admission(*ticket); !still) {
      report.skipped = "draining";
      add_error(report, still.error(), "admission refused");
      return result;
    }
  }
  finalize_channel({link, *rows, dir, cursors.download_after, cursors.upload_after, planned}, report);
  return result;
}

}  // namespace korvel
