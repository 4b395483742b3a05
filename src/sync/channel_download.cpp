/*
 * Runs a channel's planned downloads and folds their results into the sync report. hold_back_undue
 * drops jobs whose checkpoint schedule is not yet due and reports them as parked or backoff rows.
 * run_channel_downloads starts an admission watchdog sharing a stop flag, queues the due jobs for
 * up to four workers, and reads context.done only after the workers return and the watchdog is
 * finished. count_download_outcome then counts each outcome, and record_download_fault writes a
 * failure's retry schedule into the session's staging checkpoint for the next tick.
 */
#include "sync/channel_download.hpp"

#include <algorithm>
#include <cmath>

#include "backend/selects.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "sync/retry.hpp"
#include "sync/watchdog.hpp"
#include "util/workers.hpp"

namespace korvel {
namespace {

constexpr unsigned kDownloadWorkers = 4;
// Handed with kStagingCheckpointSecs to StageOptions below, where staging asks the stop check at
// each checkpoint.
constexpr std::uint64_t kStagingCheckpointBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kStagingCheckpointSecs = 30;
constexpr unsigned kStagingWorkers = 4;

// Records a failed download in its checkpoint (made fresh for a planned
// job that has none) and schedules the retry.
void record_download_fault(const DownloadRun& run, const DownloadJob* job, const std::string& session,
                           const DownloadOutcome::Failed& failure, ChannelSyncReport& report) {
  const double now = now_unix();
  auto id = SafeId::parse(session);
  // A session string that does not parse as a SafeId names no staging directory, so its failure
  // goes unrecorded.
  if (!id) return;
  const std::filesystem::path staging = staging_dir(run.dir, *id);
  std::optional<Checkpoint> checkpoint = read_checkpoint(staging);
  // Only a planned job can seed a fresh checkpoint; with a null job and no stored checkpoint
  // nothing is saved.
  if (!checkpoint && job)
    checkpoint = new_checkpoint(run.link.store_bucket_id, run.link.workspace_id.str(),
                                run.link.channel_id.str(), now, *job);
  if (!checkpoint) return;
  // Keeps the larger count, e.g. 2 stored and 5 reported before this failure gives 5, before
  // count_failed_attempt records this failure at now.
  checkpoint->attempts = std::max(checkpoint->attempts, failure.attempts_before);
  count_failed_attempt(*checkpoint, failure.error, now);
  // The next tick reads the schedule back; a lost record only retries sooner.
  (void)save_checkpoint(staging, *checkpoint);
  // A parked checkpoint offers no retry time; only an unparked one can pull earliest_retry_unix
  // earlier.
  if (!checkpoint->parked) keep_earliest(report.earliest_retry_unix, checkpoint->next_retry_unix);
}

}  // namespace

std::vector<DownloadJob> hold_back_undue(const std::filesystem::path& dir, TickOrigin origin,
                                         std::vector<DownloadJob> jobs, ChannelSyncReport& report) {
  const double now = now_unix();
  std::vector<WaitingTransfer> rows;
  // checkpoint_due fills rows as it judges each job; erase_if keeps the due jobs in their plan
  // order.
  std::erase_if(jobs, [&](const DownloadJob& job) { return !checkpoint_due(dir, origin, now, rows, job); });
  for (const WaitingTransfer& row : rows) {
    if (row.last_fault) {
      (row.parked ? report.faults : report.backoff_faults).push_back(*row.last_fault);
      report.obligation_faults.push_back({row.name, *row.last_fault});
    }
    if (row.parked) {
      // Parked rows raise remaining_count, which run_channel_downloads later subtracts to get
      // unparked_remaining.
      ++report.remaining_count;
      ++report.waiting_obligations;
      report.remaining.push_back({row.name, "parked"});
    } else {
      ++report.backoff_count;
      report.remaining.push_back({row.name, "backoff"});
      keep_earliest(report.earliest_retry_unix, row.next_retry_unix);
    }
  }
  return jobs;
}

void count_download_outcome(const DownloadRun& run, const DownloadJob* job, const std::string& session,
                            const DownloadOutcome& outcome, ChannelSyncReport& report,
                            std::string& download_after) {
  TransferStats& stats = report.download_transfer;
  if (const auto* promoted = std::get_if<DownloadOutcome::Promoted>(&outcome.value)) {
    if (promoted->transferred > 0) {
      // Whatever the bytes did not cover came from a local copy or an
      // earlier run's checkpoint.
      ++(promoted->transferred < promoted->object.size ? stats.delta : stats.full);
      stats.logical_bytes += promoted->object.size;
      stats.client_bytes += promoted->transferred;
    }
    report.downloaded.push_back(session);
    download_after = session;
  } else if (const auto* stopped = std::get_if<DownloadOutcome::Interrupted>(&outcome.value)) {
    report.remaining.push_back({session, stopped->reason});
    if (stopped->transferred > 0) {
      report.in_progress.push_back(session);
      stats.client_bytes += stopped->transferred;
    }
    // download_after moves for promoted, interrupted and failed sessions, never for skipped ones.
    download_after = session;
  } else if (const auto* skipped = std::get_if<DownloadOutcome::Skipped>(&outcome.value)) {
    report.remaining.push_back({session, skipped->reason});
  } else {
    const auto& failure = std::get<DownloadOutcome::Failed>(outcome.value);
    const CommandError& error = failure.error;
    download_after = session;
    if (is_access_refusal(error)) {
      auto live = channel_deletion_state(run.client, run.link.channel_id);
      // A refusal on a channel whose deletion state reads false marks the whole report retired and
      // records no fault.
      if (live && !*live) {
        report.skipped = "retired";
        return;
      }
      // Any other access refusal counts as blocking.
      ++report.blocking_failures;
    }
    record_download_fault(run, job, session, failure, report);
    report.download_faults.push_back(describe_api_error(error, whole_unix_secs(now_unix())));
    report.remaining.push_back({session, std::nullopt});
    add_error(report, error, "download " + session);
  }
}

Status run_channel_downloads(const DownloadRun& run, std::vector<DownloadJob> jobs, ChannelSyncReport& report,
                             std::string& download_after) {
  // Shared by the watchdog, the staging stop check and the workers' context.
  std::atomic<bool> stop{false};
  AdmissionWatchdog watchdog(
      run.ticket ? std::vector<AdmissionTicket>{*run.ticket} : std::vector<AdmissionTicket>{}, stop);
  // A watchdog that cannot start ends the run before any job is taken.
  if (auto started = watchdog.start(); !started) return started;

  auto storage = storage_context(run.client);
  if (!storage) return std::unexpected(storage.error());

  DownloadContext context{.storage = *storage,
                          .link = run.link,
                          .rows = run.rows,
                          .dir = run.dir,
                          .budget = run.budget,
                          .ticket = run.ticket,
                          .stop = stop,
                          .options = {},
                          .clock = run.clock};
  // Staging asks at each checkpoint; the watchdog has already turned a
  // refused admission into the stop flag.
  auto stop_check = [&run, &stop, state = storage->state]() -> std::optional<std::string> {
    auto reason = job_stop_reason(run.budget, stop, *state);
    return reason ? std::optional<std::string>(*reason) : std::nullopt;
  };
  context.options =
      StageOptions{stop_check, kStagingCheckpointBytes, kStagingCheckpointSecs, kStagingWorkers};
  // Reversed so taking from the back follows plan order: A, B, C are stored as C, B, A and A goes
  // first.
  context.queue.assign(jobs.rbegin(), jobs.rend());  // taken from the back: plan order
  context.done.reserve(jobs.size());

  // Zero jobs still get one worker; nine jobs get four.
  const std::size_t count = std::clamp<std::size_t>(jobs.size(), 1, kDownloadWorkers);
  // The probe (a test's) runs while the workers do.
  auto work = [&context] { download_worker_thread(context); };
  // Fewer threads started than asked is a spawn failure, returned only once the watchdog has
  // finished.
  const bool spawn_failed = run_workers(count, work, [&run] { probe_wait(run.probe); }) < count;
  watchdog.finish();
  if (spawn_failed) return std::unexpected(CommandError::other("failed to spawn thread"));

  for (const auto& [session, outcome] : context.done) {
    // Each outcome finds its job by session id; without a match the job pointer is null.
    auto job = std::find_if(jobs.begin(), jobs.end(),
                            [&](const DownloadJob& j) { return j.session_id.str() == session; });
    count_download_outcome(run, job == jobs.end() ? nullptr : &*job, session, outcome, report,
                           download_after);
  }
  // E.g. five remaining rows of which two are parked give three unparked.
  report.unparked_remaining = report.remaining.size() - report.remaining_count;
  return {};
}

}  // namespace korvel
