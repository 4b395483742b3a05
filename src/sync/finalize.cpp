/*
 * Finishes a channel sync after its downloads. It re-reads the sync state the workers wrote,
 * stamps the state and channel.json, saves the resume cursors, and removes staging entries whose
 * sessions are neither planned nor linked. It then counts what staging still holds in the channel
 * directory and the workspace store, records the attempt's health and captures join baselines.
 * Failures become report error lines instead of stopping the steps that follow.
 */
#include "sync/finalize.hpp"

#include <sys/stat.h>

#include <system_error>

#include "facts/join_baselines.hpp"
#include "foundation/error_class.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/checkpoint.hpp"
#include "store/obligation.hpp"
#include "sync/cursors.hpp"
#include "sync/manifest.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symlink to a directory is not treated as a real one.
bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool parked_record(const fs::path& entry) {
  // The checkpoint is tested first; an entry whose checkpoint is not parked still counts when its
  // obligation is parked.
  if (auto c = read_checkpoint(entry); c && c->parked) return true;
  auto o = read_obligation(entry);
  return o && o->parked;
}

}  // namespace

std::uint64_t scan_staging(const fs::path& dir, const std::set<std::string>* only) {
  std::uint64_t parked = 0;
  std::error_code ec;
  fs::directory_iterator it(staging_root(dir), ec), end;
  // Iteration stops at the first error, so an unreadable or missing staging root yields 0.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    // A null `only` counts every entry; a non-null set limits the scan to the entries it names.
    if (only && !only->contains(it->path().filename().string())) continue;
    if (parked_record(it->path())) ++parked;
  }
  return parked;
}

std::set<std::string> mirrored_session_ids(const std::vector<LinkedSession>& rows,
                                           const std::map<std::string, ObjectState>& objects,
                                           const fs::path& dir) {
  std::set<std::string> ids;
  for (const LinkedSession& row : rows) {
    auto object = objects.find(object_key(row.id));
    // A recorded object is not enough: the named mirror file must also exist in dir.
    if (object != objects.end() && existing_mirror_file(object->second.mirror_file, dir))
      ids.insert(row.id.str());
  }
  return ids;
}

std::set<std::string> linked_session_ids(const std::vector<LinkedSession>& rows) {
  std::set<std::string> ids;
  // Rows with an unlink time are left out, even if they are mirrored.
  for (const LinkedSession& row : rows)
    if (!row.unlinked_at) ids.insert(row.id.str());
  return ids;
}

void count_staged_transfers(ChannelSyncReport& report, const fs::path& dir, const fs::path& store_dir,
                            const std::set<std::string>& linked) {
  report.parked_transfers = scan_staging(dir, nullptr) + scan_staging(store_dir, &linked);
  const StagingBacklog own = read_staged_transfer(dir, nullptr);
  const StagingBacklog store = read_staged_transfer(store_dir, &linked);
  // A value of 0 or less means none. Example: earliest(0, 5) is 5, earliest(3, 5) is 3, and
  // earliest(0, 0) is 0.
  auto earliest = [](double a, double b) {
    if (a > 0 && b > 0) return std::min(a, b);
    return a > 0 ? a : (b > 0 ? b : 0.0);
  };
  report.staged_count = own.objects + store.objects;
  report.staged_parked = own.parked + store.parked;
  report.staged_oldest_unix = earliest(own.oldest_unix, store.oldest_unix);
  report.staged_next_retry_unix = earliest(own.next_retry_unix, store.next_retry_unix);
}

std::optional<HealthFailure> channel_error_class(const ChannelSyncReport& report) {
  if (!report.faults.empty()) return HealthFailure{report.faults.front().cls, report.faults.front().code};
  if (report.errors.empty()) return std::nullopt;
  ErrorClass cls = first_error_class(report);
  return HealthFailure{std::move(cls.cls), std::move(cls.code)};
}

void persist_channel_state(const fs::path& dir, const SyncState& state, Json manifest,
                           ChannelSyncReport& report, double now) {
  // The state is written even when the sync is incomplete; only manifest_updated tells whether it
  // was stamped as a complete sync.
  const bool complete = report.errors.empty() && report.remaining.empty();
  if (auto stamped = stamp_channel_json(dir, sync_state_path(dir), state, std::move(manifest), complete, now);
      !stamped) {
    add_error(report, stamped.error(), "state or index");
    report.manifest_updated = false;
    return;
  }
  report.manifest_updated = complete;
}

void clean_unowned_staging(const fs::path& dir, const std::set<std::string>& planned,
                           const std::set<std::string>& linked) {
  std::vector<fs::path> unowned;
  std::error_code ec;
  fs::directory_iterator it(staging_root(dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only real directories named by a safe id that belong to no planned or linked session are
    // candidates for removal.
    if (!is_safe_id(name) || planned.contains(name) || linked.contains(name) || !is_real_dir(it->path()))
      continue;
    unowned.push_back(it->path());
  }
  // Entries are collected first and removed afterwards, so the directory is not changed while it
  // is being iterated.
  for (const fs::path& entry : unowned) {
    auto lock = try_lock_named(entry);
    // A lock error and a busy lock are both skipped; such an entry can be removed by a later run.
    if (!lock || !*lock) continue;  // a worker of another sync holds it
    remove_session_staging(entry);
  }
}

void finalize_channel(const ChannelFinish& finish, ChannelSyncReport& report) {
  const fs::path& dir = finish.dir;
  const double now = now_unix();
  SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});  // the workers changed it
  state.version = kSyncStateVersion;
  Json manifest = build_channel_manifest(finish.link, finish.rows, dir, state);
  persist_channel_state(dir, state, manifest, report, now);
  // A lost cursor only makes the next run start at the first session.
  (void)write_cursors(dir, {finish.download_after, finish.upload_after});

  const std::set<std::string> linked = linked_session_ids(finish.rows);
  // Cleaning runs before counting, so removed entries are not counted as parked.
  clean_unowned_staging(dir, finish.planned, linked);
  count_staged_transfers(report, dir, workspace_store_dir(finish.link.workspace_id), linked);

  const std::set<std::string> mirrored = mirrored_session_ids(finish.rows, state.objects, dir);
  HealthAttempt attempt;
  attempt.failure = channel_error_class(report);
  attempt.sessions_complete = mirrored.size();
  // mirrored is built from these same rows, so it is never larger than they are. Example: 5 rows
  // with 3 mirrored gives 2 incomplete.
  attempt.sessions_incomplete = finish.rows.size() - mirrored.size();
  attempt.parked = report.parked_transfers;
  // Downloads still in progress count as progress even though nothing finished.
  attempt.made_progress =
      !report.uploaded.empty() || !report.downloaded.empty() || !report.in_progress.empty();
  // A clean attempt needs every row mirrored, unlinked rows included, as well as no error lines.
  attempt.clean = report.errors.empty() && mirrored.size() == finish.rows.size();
  if (auto recorded = record_channel_health(dir, attempt, now); !recorded)
    add_error(report, recorded.error(), "health");

  // Baselines are a convenience of the navigation map; a failure here costs
  // only a later capture.
  (void)capture_join_baselines(finish.link.channel_id, manifest, format_utc(now), finish.rows, mirrored);
}

}  // namespace korvel
