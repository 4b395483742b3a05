// The upload half of a sync tick: one workspace's pass publishes the
// machine's due sessions on up to four publish workers beside a drain
// watchdog, reclaims superseded store keys, and records its cursor, reclaim
// times and log lines in a "sync finalize" section. It runs on a thread of
// its own, which the tick joins once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/api.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/wait_clock.hpp"
#include "store/store_client.hpp"
#include "sync/budget.hpp"
#include "sync/publish_step.hpp"
#include "sync/reconcile.hpp"

namespace korvel {

// What the tick hands one workspace's pass.
struct WorkspacePassContext {
  SafeId workspace_id;
  std::string bucket_id;
  std::filesystem::path store_dir;
  AdmissionTicket store_ticket;
  StorageContext storage;
  StoreClient store;
  std::vector<PassChannel> channels;                   // the tick's, in its order
  std::map<std::string, DownloadJob> planned_uploads;  // the followed sessions' layouts
  std::vector<LocalTranscript> jobs;                   // in start order
  std::string download_after;
  std::string upload_after;
  std::map<std::string, LocalSession> local_sessions;
};

struct PassSessionResult {
  std::vector<std::string> channel_ids;  // the channels that link the session, in channel order
  PublishOutcome outcome;
  double retry_unix = 0;
  bool fresh = true;  // the session still has an active destination
};

struct ReclaimSummary {
  std::uint64_t deleted = 0;
  std::vector<std::string> failed;
};

struct WorkspacePassReport {
  std::vector<std::string> current_sessions;  // ascending
  std::map<std::string, PassSessionResult> results;
  std::map<std::string, ReclaimSummary> reclaims;
};

using PublishStepFn = std::function<PublishOutcome(const PublishContext&, const LocalTranscript&)>;

struct PassOptions {
  PublishStepFn step{};  // publish_session_step unless a test gives its own
  std::uint64_t lock_wait_secs = 30;
  std::uint64_t sync_lock_wait_secs = 90;
  // The finalize section's wait and the publish steps' waits count on it.
  std::reference_wrapper<const WaitClock> clock = steady_wait_clock();
};

// Runs the pass to its end on the calling thread. Fails when the store is
// refused at the start or at finalize, or the finalize lock or the state
// write fails: nothing is then finalised or logged, though each job's own
// records stay. A worker that cannot start, or a job that throws past its
// step, ends the pass with "the workspace pass ended abnormally" once the
// started workers have ended.
Result<WorkspacePassReport> run_workspace_pass(const WorkspacePassContext& context, const TickBudget& budget,
                                               const PassOptions& options = {});

// A pass running on its own thread.
class PassThread {
 public:
  // Starts run_workspace_pass over the context; the budget must outlive
  // the thread. When no thread can be had, the pass counts as ended
  // abnormally.
  static std::unique_ptr<PassThread> start(WorkspacePassContext context, const TickBudget& budget,
                                           PassOptions options = {});
  PassThread(const PassThread&) = delete;
  PassThread& operator=(const PassThread&) = delete;
  // Joins the thread when nobody did.
  ~PassThread();

  // Waits for the thread and gives the pass's result, once; an exception
  // that left the pass is the Api error "the workspace pass ended abnormally".
  Result<WorkspacePassReport> join();
  const WorkspacePassContext& context() const { return context_; }

 private:
  PassThread(WorkspacePassContext context, const TickBudget& budget, PassOptions options);

  WorkspacePassContext context_;
  const TickBudget& budget_;
  PassOptions options_;
  std::optional<Result<WorkspacePassReport>> result_;
  std::thread thread_;
};

inline constexpr std::string_view kPassEndedAbnormally = "the workspace pass ended abnormally";

}  // namespace korvel
