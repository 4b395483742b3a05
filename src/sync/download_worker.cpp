/*
 * Runs the planned downloads of one channel sync on worker threads. Each worker takes jobs off the
 * back of the shared queue and runs each one. A job takes a per-session download lock, the
 * channel's shared lock, the staging lock and a transfer slot, then stages the snapshot seeded
 * from a local copy. Under the machine sync lock, with the channel lock taken again, it moves the
 * staged file into the directory and rewrites the sync state and channel manifest. Locks sit in
 * one local struct so that any return drops them together, and every job ends in exactly one
 * outcome appended to the done list.
 */
#include "sync/download_worker.hpp"

#include <sys/stat.h>

#include <exception>

#include "backend/cooldown.hpp"
#include "facts/transcript_scan.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "sync/manifest.hpp"
#include "sync/mirror_copies.hpp"
#include "sync/mirror_names.hpp"
#include "sync/retry.hpp"
#include "sync/sync_state.hpp"
#include "sync/transcript_follower.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// With a 30 s limit and 25 ms steps, the download lock is tried at most about 1200 times (30000 /
// 25) before the job is skipped as "locked".
constexpr std::chrono::seconds kDownloadLockWait{30};
constexpr std::chrono::milliseconds kDownloadLockStep{25};
// A purge that holds the channel exclusively for longer than this makes the job skip as
// "channel_locked" rather than fail.
constexpr std::uint64_t kChannelLockWaitSecs = 30;

DownloadOutcome skipped(std::string reason) { return {DownloadOutcome::Skipped{std::move(reason)}}; }
DownloadOutcome download_failed(CommandError error) { return {DownloadOutcome::Failed{std::move(error)}}; }

// lstat does not follow links, so a symlink to a regular file counts as not regular.
bool still_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const LinkedSession* find_session_row(const std::vector<LinkedSession>& rows, const SafeId& id) {
  for (const LinkedSession& row : rows)
    if (row.id == id) return &row;
  return nullptr;
}

// The copy staging may take bytes from: one of the snapshot's exact size
// and digest first, then one of its generation, then whatever is recorded.
std::optional<MirrorCopy> choose_seed(const DownloadContext& context, const DownloadJob& job,
                                      const std::optional<ObjectState>& recorded_object) {
  // Example: the recorded copy matches neither size nor digest but has the job's generation, and
  // the scanned copy does not match either. The recorded copy then wins at the generation test,
  // before the scanned copy is considered.
  std::optional<MirrorCopy> recorded =
      recorded_object ? local_copy_of(context.dir, *recorded_object) : std::nullopt;
  if (copy_matches(recorded, job.total_size, job.total_sha256)) return recorded;
  std::optional<MirrorCopy> found =
      scan_mirror_copies(context.link.workspace_id, context.dir, job.session_id, job);
  if (copy_matches(found, job.total_size, job.total_sha256)) return found;
  if (recorded && recorded->generation == job.generation) return recorded;
  if (found) return found;
  return recorded;
}

// Waits (25 ms steps, 30 s from the job's start) for the lock that keeps
// one session of a workspace downloading in one place at a time. Each pass
// tests the budget, admission and the cooldown again.
std::expected<UniqueFd, DownloadOutcome> take_download_lock(DownloadContext& context, const SafeId& label) {
  const auto started = context.clock.now();
  for (;;) {
    if (auto reason = download_stop_reason(context)) return std::unexpected(skipped(*reason));
    // A zero wait makes each pass a single non-blocking attempt, so the stop checks above run
    // between attempts. An empty inner value means another holder has the lock.
    auto lock = lock_channel_exclusive_until(label, 0);
    if (!lock) return std::unexpected(download_failed(std::move(lock.error())));
    if (*lock) return std::move(**lock);
    // Time is measured from the first pass, so the 30 s limit covers all passes together, not each
    // sleep.
    if (context.clock.now() - started >= kDownloadLockWait) return std::unexpected(skipped("locked"));
    context.clock.sleep(kDownloadLockStep);
  }
}

// The channel's shared lock, which a purge of the channel takes exclusively.
std::expected<UniqueFd, DownloadOutcome> take_channel_lock(const DownloadContext& context) {
  auto lock = lock_channel_shared_until(context.link.channel_id, kChannelLockWaitSecs);
  if (!lock) return std::unexpected(download_failed(std::move(lock.error())));
  if (!*lock) return std::unexpected(skipped("channel_locked"));
  return std::move(**lock);
}

Status recheck(const DownloadContext& context) {
  // An export carries no ticket, so it has nothing to recheck and counts as admitted.
  if (!context.ticket) return {};
  return recheck_channel_admission(*context.ticket);
}

}  // namespace

std::optional<std::string> download_stop_reason(DownloadContext& context) {
  // Budget is tested before the admission recheck, so a spent budget reports "budget" even when
  // the stop flag is set. Any other reason from job_stop_reason is reported only after the recheck
  // passes.
  auto reason = job_stop_reason(context.budget, context.stop, *context.storage.state);
  if (reason == "budget") return std::string(*reason);
  if (!recheck(context)) return "drain";
  if (reason) return std::string(*reason);
  return std::nullopt;
}

DownloadOutcome run_download_job(DownloadContext& context, const DownloadJob& job) {
  const SessionLink& link = context.link;
  auto label =
      SafeId::check("download label", "download-" + link.workspace_id.str() + "-" + job.session_id.str());
  if (!label) return download_failed(std::move(label.error()));

  // Released in reverse order: channel, machine sync lock, slot, staging, download.
  struct {
    UniqueFd download, staging, slot;
    std::optional<SyncLock> sync;
    UniqueFd channel;
  } held;

  auto download_lock = take_download_lock(context, *label);
  if (!download_lock) return std::move(download_lock.error());
  held.download = std::move(*download_lock);
  const fs::path staging = staging_dir(context.dir, job.session_id);

  auto channel_lock = take_channel_lock(context);
  if (!channel_lock) return std::move(channel_lock.error());
  held.channel = std::move(*channel_lock);
  // Admission is checked again once the channel lock is held, because waiting for that lock can
  // take up to 30 s.
  if (auto admitted = recheck(context); !admitted) return download_failed(std::move(admitted.error()));

  auto staging_lock = try_lock_named(staging);
  if (!staging_lock) return download_failed(std::move(staging_lock.error()));
  // Another holder of this staging directory makes the job skip instead of waiting for it.
  if (!*staging_lock) return skipped("locked");
  held.staging = std::move(**staging_lock);

  auto slot = take_transfer_slot();
  if (!slot) return download_failed(std::move(slot.error()));
  if (!*slot) return skipped("slots");
  held.slot = std::move(**slot);

  // Once every lock is held, a spent budget becomes Interrupted with 0 bytes transferred, not
  // Skipped.
  if (context.budget.spent()) return {DownloadOutcome::Interrupted{"budget", 0}};
  if (active_cooldown(*context.storage.state, now_unix())) return skipped("cooldown");

  const fs::path state_path = sync_state_path(context.dir);
  std::optional<ObjectState> recorded;
  {
    // A missing or unreadable state reads as empty, so the job has no recorded object and the seed
    // can come only from the mirror scan.
    SyncState state = read_sync_state(state_path).value_or(SyncState{});
    if (auto it = state.objects.find(job.state_key); it != state.objects.end()) recorded = it->second;
  }
  std::optional<MirrorCopy> seed = choose_seed(context, job, recorded);

  const LinkedSession* row = find_session_row(context.rows, job.session_id);
  // A session absent from the rows is followed as client "unknown".
  const std::string_view client = row ? std::string_view(row->client) : "unknown";
  // The facts are scanned from the staged bytes while they arrive.
  TranscriptFollower follower(client);
  StageOptions options = context.options;
  options.follower = &follower;

  // The checkpoint is read before staging runs, so a staging failure can still report the attempt
  // count even after staging has dropped the record.
  const std::optional<Checkpoint> before = read_checkpoint(staging);
  StageOutcome staged = stage_snapshot(context.storage, link.store_bucket_id, link.workspace_id.str(),
                                       link.channel_id.str(), job, staging, seed, options);
  if (const auto* stopped = staged.stopped())
    return {DownloadOutcome::Interrupted{stopped->reason, stopped->transferred}};
  if (const auto* stage_failed = staged.failed())
    return {DownloadOutcome::Failed{stage_failed->error, before ? before->attempts : 0}};
  const StageOutcome::Staged& ready = *staged.staged();
  // The channel lock is released while the facts are read and the name is chosen. It is taken
  // again only after the machine sync lock, so it is never held while waiting for that lock.
  held.channel.reset();

  // If the follower saw the bytes as they arrived, its facts are used; otherwise the staged file
  // is scanned again from disk.
  auto facts = ready.followed ? Result<SessionFacts>(follower.finish().facts)
                              : transcript_facts_only(ready.path, client);
  if (!facts) return download_failed(with_context(facts.error(), "reading staged bytes"));
  auto [stored_facts, name] = mirror_file_name(std::move(*facts), row, job.session_id.str());

  // The directory's records change only under the machine sync lock, and
  // never while a purge holds the channel.
  auto sync_lock = acquire_sync_lock("sync publish", kSyncLockWaitSecs, context.clock);
  if (!sync_lock) return download_failed(with_context(sync_lock.error(), "publish"));
  held.sync = std::move(*sync_lock);
  // Admission is rechecked after the wait for the machine sync lock, which can be long.
  if (auto admitted = recheck(context); !admitted) return download_failed(std::move(admitted.error()));
  channel_lock = take_channel_lock(context);
  if (!channel_lock) return std::move(channel_lock.error());
  held.channel = std::move(*channel_lock);
  // The file was unprotected while no channel lock was held, so it is checked again. If it was
  // removed or replaced, nothing is promoted.
  if (!still_regular_file(ready.path)) return skipped("staging_removed");

  // The state is read again here, not reused from before staging, because another worker's publish
  // may have rewritten it in the meantime.
  SyncState state = read_sync_state(state_path).value_or(SyncState{});
  std::optional<std::string> superseded;
  // The file named by the previous record is handed to the promotion as the one being superseded.
  if (auto it = state.objects.find(job.state_key); it != state.objects.end())
    superseded = recorded_mirror_file(it->second);
  if (auto promoted = promote_staged_file(ready.path, context.dir, name, superseded); !promoted)
    return download_failed(with_context(promoted.error(), "promote"));
  remove_session_staging(staging);

  const double now = now_unix();
  state.objects[job.state_key] = ObjectState{ready.object.etag,
                                             ready.object.size,
                                             ready.object.sha256,
                                             CommittedLayout{ready.object.generation, ready.object.segments},
                                             name,
                                             std::move(stored_facts),
                                             now};
  state.version = kSyncStateVersion;
  // The manifest is rebuilt from every row and the updated state and stamped with complete set to
  // false; only the finishing section can mark the channel synced.
  Json manifest = build_channel_manifest(link, context.rows, context.dir, state);
  if (auto stamped = stamp_channel_json(context.dir, state_path, state, std::move(manifest), false, now);
      !stamped)
    return download_failed(with_context(stamped.error(), "publish"));
  return {DownloadOutcome::Promoted{std::move(name), ready.object, ready.transferred}};
}

void download_worker_thread(DownloadContext& context) {
  for (;;) {
    std::optional<DownloadJob> job;
    {
      std::lock_guard lock(context.queue_mutex);
      if (context.queue.empty()) return;
      // Taking jobs from the back runs them in reverse queue order. Example: with one worker, a
      // queue of [a, b, c] runs c, then b, then a.
      job = std::move(context.queue.back());
      context.queue.pop_back();
    }
    // Catching here ensures that a throwing job still gets its one entry in done and that the
    // worker moves on to the next job.
    DownloadOutcome outcome = [&]() -> DownloadOutcome {
      try {
        return run_download_job(context, *job);
      } catch (const std::exception& e) {
        return download_failed(CommandError::other(std::string("download worker: ") + e.what()));
      } catch (...) {
        return download_failed(CommandError::other("download worker: unexpected exception"));
      }
    }();
    // The queue mutex is not held while a job runs, so other workers keep taking jobs; only
    // appending to done is serialized.
    std::lock_guard lock(context.done_mutex);
    context.done.emplace_back(job->session_id.str(), std::move(outcome));
  }
}

}  // namespace korvel
