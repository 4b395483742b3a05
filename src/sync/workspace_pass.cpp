/*
 * Runs one workspace's upload pass. A Pass admits the store, starts the watchdog over the store
 * and channel tickets, and drains a shared WorkQueue on a pool of publish workers. After the
 * workers end, it builds a report from their outcomes with retry times and linking channels. It
 * also lists sessions whose recorded upload matches the local size and mtime, and reclaims store
 * keys for untouched sessions. Then, under the sync lock, it writes reclaim times, sync state and
 * cursors before appending log lines. drain_ is set by the watchdog and read by the stop checks
 * given to workers and reclaims. PassThread runs the same pass on its own thread and keeps the
 * result for join.
 */
#include "sync/workspace_pass.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/cooldown.hpp"
#include "backend/storage.hpp"
#include "foundation/error_class.hpp"
#include "foundation/files.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"
#include "sync/cursors.hpp"
#include "sync/publish_helpers.hpp"
#include "sync/retry.hpp"
#include "sync/sync_state.hpp"
#include "sync/watchdog.hpp"
#include "util/workers.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPublishWorkers = 4;

// A thread that cannot be spawned and an exception that escapes the pass both map to this one Api
// error.
CommandError abnormal_end() { return CommandError::api(std::string(kPassEndedAbnormally)); }

// The jobs and their outcomes, shared by the workers.
struct WorkQueue {
  std::mutex queue_mutex;                               // "queue lock"
  std::vector<LocalTranscript> queue;                   // taken from the back
  std::mutex done_mutex;                                // "done lock"
  // Finishing order depends on worker timing, and run() advances the upload cursor in this order.
  std::vector<std::pair<SafeId, PublishOutcome>> done;  // in finishing order
};

// Takes jobs until none is left; an exception inside a job becomes that
// job's failure, so every job taken gets its outcome.
void publish_worker_thread(WorkQueue& work, const PublishContext& context, const PublishStepFn& step) {
  // The queue lock is held only to pop, so a slow step does not block other workers.
  for (;;) {
    std::optional<LocalTranscript> job;
    {
      std::lock_guard lock(work.queue_mutex);
      // An empty queue is the only way out; a job is never put back.
      if (work.queue.empty()) return;
      job = std::move(work.queue.back());
      work.queue.pop_back();
    }
    // Catching here keeps an exception from leaving the std::thread, which would call
    // std::terminate.
    PublishOutcome outcome = [&]() -> PublishOutcome {
      try {
        return step(context, *job);
      } catch (const std::exception& e) {
        return {PublishOutcome::Failed{CommandError::other(std::string("publish worker: ") + e.what())}};
      } catch (...) {
        return {PublishOutcome::Failed{CommandError::other("publish worker: unexpected exception")}};
      }
    }();
    // Every popped job's outcome is recorded, even after a drain, so done holds one entry per job
    // taken.
    std::lock_guard lock(work.done_mutex);
    work.done.emplace_back(job->id, std::move(outcome));
  }
}

// Runs the jobs on min(max(jobs, 1), 4) workers; false when one could not
// be started (the started ones have ended by then).
bool run_publish_workers(WorkQueue& work, const PublishContext& context, const PublishStepFn& step) {
  // For example, 0 jobs start 1 worker, which finds the queue empty and returns; 2 jobs start 2
  // workers; 10 jobs start 4.
  const std::size_t count = std::clamp<std::size_t>(work.queue.size(), 1, kPublishWorkers);
  // A started count below the requested one means some worker failed to spawn; the caller treats
  // that as an abnormal end.
  return run_workers(count, [&] { publish_worker_thread(work, context, step); }) == count;
}

std::vector<std::string> linking_channel_ids(const std::vector<PassChannel>& channels, const SafeId& id) {
  std::vector<std::string> ids;
  // cursor carries the scan position between calls, so each call resumes after the previous match.
  std::size_t cursor = 0;
  while (const PassChannel* channel = next_linking_channel(channels, cursor, id))
    ids.push_back(channel->link.channel_id.str());
  return ids;
}

Json upload_record(const std::string& workspace_id, const std::string& id, const PassSessionResult& result) {
  const PublishOutcome& outcome = result.outcome;
  const CommandError* error = nullptr;
  std::optional<std::string> reason;
  // When the outcome has warnings, the first warning's error is the one classified, replacing any
  // failure error set here.
  if (const auto* failure = outcome.failed()) error = &failure->error;
  if (const auto* warnings = outcome.warnings(); warnings && !warnings->empty())
    error = &warnings->front().error;
  // Only deferred and incomplete outcomes carry a reason; other outcomes log a null reason.
  if (const auto* deferred = std::get_if<PublishOutcome::Deferred>(&outcome.value)) reason = deferred->reason;
  if (const auto* incomplete = std::get_if<PublishOutcome::Incomplete>(&outcome.value))
    reason = incomplete->reason;
  // error_class and error_code start as null and stay null for an outcome without an error.
  Json record{{"channel_ids", result.channel_ids},
              {"client_bytes", outcome.client_bytes()},
              {"error_class", nullptr},
              {"error_code", nullptr},
              {"event", "workspace_upload"},
              {"reason", reason ? Json(*reason) : Json(nullptr)},
              {"result", std::string(outcome.word())},
              {"session_id", id},
              {"ts", now_unix()},
              {"workspace_id", workspace_id}};
  if (error) {
    ErrorClass cls = classify_error(*error);
    record["error_class"] = cls.cls;
    if (cls.code) record["error_code"] = *cls.code;
  }
  return record;
}

class Pass {
 public:
  Pass(const WorkspacePassContext& context, const TickBudget& budget, const PassOptions& options)
      : ctx_(context), budget_(budget), options_(options) {}

  Result<WorkspacePassReport> run() {
    // A store refused before any work fails the pass without starting workers or writing anything.
    if (auto admitted = recheck_channel_admission(ctx_.store_ticket); !admitted)
      return std::unexpected(admitted.error());

    // The store ticket comes first, then each channel that has a ticket, in channel order.
    std::vector<AdmissionTicket> tickets{ctx_.store_ticket};
    for (const PassChannel& channel : ctx_.channels)
      if (channel.ticket) tickets.push_back(*channel.ticket);
    // drain_ is the stop flag: the watchdog only sets it, and the stop checks only read it.
    AdmissionWatchdog watchdog(std::move(tickets), drain_);
    (void)watchdog.start();  // without one the pass only notices a drain later

    PublishContext context = publish_context();
    WorkQueue work;
    // The queue is filled in reverse, so pop_back in the workers hands out ctx_.jobs in start
    // order.
    work.queue.assign(ctx_.jobs.rbegin(), ctx_.jobs.rend());
    // An unset step falls back to publish_session_step.
    const PublishStepFn step = options_.step ? options_.step : publish_session_step;
    const bool workers_ran = run_publish_workers(work, context, step);
    // The watchdog is stopped before the workers' result is checked, so it is joined on both
    // paths.
    watchdog.finish();
    if (!workers_ran) return std::unexpected(abnormal_end());

    WorkspacePassReport report;
    // The cursor moves to the last non-deferred session in finishing order; if every job was
    // deferred, it keeps the tick's value.
    std::string upload_after = ctx_.upload_after;
    for (auto& [safe, outcome] : work.done) {
      if (!std::holds_alternative<PublishOutcome::Deferred>(outcome.value)) upload_after = safe.str();
      // channel_ids starts empty, retry_unix at 0 and fresh at true; the lines below fill in the
      // first two.
      PassSessionResult result{{}, std::move(outcome), 0, true};
      // A failure marked unrecorded skips the obligation lookup, which leaves retry_unix at 0.
      if (const auto* failure = result.outcome.failed(); !failure || !failure->unrecorded) {
        auto obligation = read_obligation(staging_dir(ctx_.store_dir, safe));
        // Only an unparked obligation with a retry time set reports that time; a parked one
        // reports 0.
        if (obligation && !obligation->parked && obligation->next_retry_unix > 0)
          result.retry_unix = obligation->next_retry_unix;
      }
      result.channel_ids = linking_channel_ids(ctx_.channels, safe);
      report.results.insert_or_assign(safe.str(), std::move(result));
    }

    // A missing or unreadable state file reads as empty, so no session then counts as current.
    const SyncState state = read_sync_state(sync_state_path(ctx_.store_dir)).value_or(SyncState{});
    for (const auto& [id, local] : ctx_.local_sessions) {
      auto upload = state.uploads.find(id);
      // The sizes must match and neither mtime may be less than the other. For example, the same
      // size with a newer local mtime is not current. local_sessions is a std::map, so the ids
      // come out ascending.
      if (upload != state.uploads.end() && upload->second.size == local.source.size &&
          !(upload->second.mtime < local.source.mtime) && !(local.source.mtime < upload->second.mtime))
        report.current_sessions.push_back(id);
    }
    // reclaim works from this unlocked read of the state; finalize reads the state again under the
    // lock.
    std::vector<std::pair<std::string, double>> due_updates = reclaim(state, report);

    // finalize leaves the sync lock in finishing_, which holds it until the Pass is destroyed,
    // after the log append below.
    auto finishing = finalize(due_updates, upload_after);
    // A failed finalize returns before any log line is written, though publishing and reclaiming
    // have already happened.
    if (!finishing) return std::unexpected(finishing.error());
    std::vector<Json> lines;
    lines.reserve(report.results.size() + report.reclaims.size());
    for (const auto& [id, result] : report.results)
      lines.push_back(upload_record(ctx_.workspace_id.str(), id, result));
    for (const auto& [id, summary] : report.reclaims)
      lines.push_back(Json{{"deleted", summary.deleted},
                           {"event", "workspace_reclaim"},
                           {"failed", summary.failed.size()},
                           {"session_id", id},
                           {"ts", now_unix()},
                           {"workspace_id", ctx_.workspace_id.str()}});
    // All lines go in one append, and nothing is written when no job ran and nothing was
    // reclaimed.
    if (!lines.empty()) append_jsonl_lines(sync_log_path(), lines);
    return report;
  }

 private:
  std::optional<std::string> stop_reason() const {
    // Each call reads drain_, so a refusal the watchdog finds takes effect at the next check.
    auto reason = job_stop_reason(budget_, drain_, *ctx_.storage.state);
    return reason ? std::optional<std::string>(*reason) : std::nullopt;
  }

  PublishContext publish_context() const {
    PublishContext context{.storage = ctx_.storage,
                           .store = ctx_.store,
                           .workspace_id = ctx_.workspace_id,
                           .bucket_id = ctx_.bucket_id,
                           .channels = ctx_.channels,
                           .rows = {},
                           .known = {},
                           .store_dir = ctx_.store_dir,
                           .store_ticket = ctx_.store_ticket,
                           .budget = budget_,
                           .stop_check = [this] { return stop_reason(); },
                           .upload_stop_check = [this]() -> std::optional<std::string> {
                             // Uploads stop only on a drain, not on budget or storage state,
                             // unlike stop_check.
                             if (drain_.load()) return "drain";
                             return std::nullopt;
                           },
                           .lock_wait_secs = options_.lock_wait_secs,
                           .sync_lock_wait_secs = options_.sync_lock_wait_secs,
                           .clock = options_.clock.get()};
    // The rows point into ctx_.local_sessions, so they stay valid only while the context outlives
    // the workers.
    for (const auto& [id, local] : ctx_.local_sessions) context.rows.emplace(id, &local.row);
    for (const auto& [id, view] : ctx_.planned_uploads) context.known.emplace(id, known_layout_of(view));
    return context;
  }

  // Reclaims the sessions this pass did not touch whose time has come;
  // gives each one's next reclaim time.
  std::vector<std::pair<std::string, double>> reclaim(const SyncState& state, WorkspacePassReport& report) {
    std::vector<std::pair<std::string, double>> updates;
    // now is taken once, so every session in the loop is judged against the same instant.
    const double now = now_unix();
    const StopCheck stop = [this] { return stop_reason(); };
    for (const auto& [id, local] : ctx_.local_sessions) {
      // A job that found its upload current reclaimed nothing itself.
      if (auto result = report.results.find(id);
          result != report.results.end() &&
          !std::holds_alternative<PublishOutcome::UpToDate>(result->second.outcome.value))
        continue;
      // A session is skipped when it has no upload record or its reclaim time is zero or still
      // ahead; for example, due 1000 with now 999 waits.
      auto upload = state.uploads.find(id);
      if (upload == state.uploads.end() || !(upload->second.reclaim_due_unix > 0) ||
          upload->second.reclaim_due_unix > now)
        continue;
      // This is checked before each session, so a budget spent or a drain mid-loop stops further
      // reclaims and keeps the ones done. A skipped session gets no update and keeps its old due
      // time.
      if (budget_.spent() || drain_.load() || active_cooldown(*ctx_.storage.state, now)) continue;
      // stop lets the reclaim end early on the same conditions as a publish job.
      auto reclaimed = reclaim_store_keys(ctx_.storage, ctx_.bucket_id, ctx_.workspace_id.str(), id, &stop);
      if (reclaimed) {
        report.reclaims[id] = ReclaimSummary{reclaimed->deleted, std::move(reclaimed->failures)};
        updates.emplace_back(id, reclaimed->next_due_unix);
      } else {
        // A failed lookup records one failure message and tries again kReclaimRetrySecs from now.
        report.reclaims[id] = ReclaimSummary{
            0, {"could not ask what may be deleted for " + id + ": " + reclaimed.error().text()}};
        updates.emplace_back(id, now + kReclaimRetrySecs);
      }
    }
    return updates;
  }

  // The "sync finalize" section: reclaim times and the upload cursor. The
  // lock is held (and released) by the caller's scope through the log.
  Status finalize(const std::vector<std::pair<std::string, double>>& due_updates,
                  const std::string& upload_after) {
    // The wait counts on the injected clock, up to sync_lock_wait_secs.
    auto lock = acquire_sync_lock("sync finalize", options_.sync_lock_wait_secs, options_.clock.get());
    if (!lock) return std::unexpected(lock.error());
    finishing_ = std::move(*lock);
    // Admission is checked again under the lock because a purge or reset may have begun during the
    // pass; the lock is released before failing.
    if (auto admitted = recheck_channel_admission(ctx_.store_ticket); !admitted) {
      finishing_.reset();
      return std::unexpected(admitted.error());
    }
    // The state is read again under the lock, so changes made since run() read it are kept.
    SyncState state = read_sync_state(sync_state_path(ctx_.store_dir)).value_or(SyncState{});
    // A session whose upload record has vanished in the meantime gets no reclaim time.
    for (const auto& [id, due] : due_updates)
      if (auto upload = state.uploads.find(id); upload != state.uploads.end())
        upload->second.reclaim_due_unix = due;
    state.version = kSyncStateVersion;
    // A failed write releases the lock and skips the cursors, so the next pass starts from the old
    // cursors.
    if (auto written = write_sync_state(sync_state_path(ctx_.store_dir), state); !written) {
      finishing_.reset();
      return std::unexpected(written.error());
    }
    // A lost cursor only starts the next pass at its first job.
    (void)write_cursors(ctx_.store_dir, {ctx_.download_after, upload_after});
    return {};
  }

  const WorkspacePassContext& ctx_;
  const TickBudget& budget_;
  const PassOptions& options_;
  // Atomic because the watchdog thread writes it while workers and this thread read it.
  std::atomic<bool> drain_{false};
  std::optional<SyncLock> finishing_;  // released when the pass ends, after its log lines
};

}  // namespace

// The Pass lives only for this call, so its sync lock is released when the call returns.
Result<WorkspacePassReport> run_workspace_pass(const WorkspacePassContext& context, const TickBudget& budget,
                                               const PassOptions& options) {
  return Pass(context, budget, options).run();
}

PassThread::PassThread(WorkspacePassContext context, const TickBudget& budget, PassOptions options)
    : context_(std::move(context)), budget_(budget), options_(std::move(options)) {}

// The thread reads this object's context_ and options_, so the destructor must join before they
// are destroyed.
PassThread::~PassThread() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<PassThread> PassThread::start(WorkspacePassContext context, const TickBudget& budget,
                                              PassOptions options) {
  // Plain new is needed because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<PassThread> pass(new PassThread(std::move(context), budget, std::move(options)));
  // The heap object does not move when the unique_ptr is returned, so the thread's raw pointer
  // stays valid until the destructor joins.
  PassThread* self = pass.get();
  try {
    pass->thread_ = std::thread([self] {
      try {
        self->result_.emplace(run_workspace_pass(self->context_, self->budget_, self->options_));
      } catch (...) {
        // Until join, only the thread writes result_; join reads it after joining.
        self->result_.emplace(std::unexpected(abnormal_end()));
      }
    });
  } catch (const std::system_error&) {
    // With no thread, result_ is set here so join reports the abnormal end.
    pass->result_.emplace(std::unexpected(abnormal_end()));
  }
  return pass;
}

Result<WorkspacePassReport> PassThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!result_) return std::unexpected(abnormal_end());
  return std::move(*result_);
}

}  // namespace korvel
