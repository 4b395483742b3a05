// The download workers of a channel sync: each takes the next planned
// download off a shared queue, stages and verifies the snapshot, promotes
// it into the channel directory and stamps the channel's records, until the
// queue is empty.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/wait_clock.hpp"
#include "store/checkpoint.hpp"
#include "store/staging.hpp"
#include "sync/budget.hpp"
#include "sync/links.hpp"

namespace korvel {

struct DownloadOutcome {
  // The snapshot is in the directory and its records are written.
  struct Promoted {
    std::string file;  // the mirror file name
    StagedObject object;
    std::uint64_t transferred = 0;
  };
  // Staging stopped part way; what it received stays for the next run.
  struct Interrupted {
    std::string reason;
    std::uint64_t transferred = 0;
  };
  // Not started: "budget", "drain", "cooldown", "locked", "channel_locked",
  // "slots" or "staging_removed".
  struct Skipped {
    std::string reason;
  };
  struct Failed {
    CommandError error;
    // The attempts download.json counted before staging ran: staging drops
    // the record when it starts over, and the count must survive that.
    std::uint32_t attempts_before = 0;
  };
  std::variant<Promoted, Interrupted, Skipped, Failed> value;
};

// What the workers of one run share. Everything but the two queues and the
// stop flag is read-only while they run.
struct DownloadContext {
  const StorageContext& storage;
  const SessionLink& link;                 // channel, workspace and bucket
  const std::vector<LinkedSession>& rows;  // the channel's session rows
  std::filesystem::path dir;               // the directory being filled
  const TickBudget& budget;
  std::optional<AdmissionTicket> ticket;         // none in an export
  std::atomic<bool>& stop;                       // set by the drain watchdog
  StageOptions options;                          // stop check, checkpoint steps, staging workers
  const WaitClock& clock = steady_wait_clock();  // the download lock's and the "sync publish" waits

  std::mutex queue_mutex{};                                     // "queue lock"
  std::vector<DownloadJob> queue{};                             // taken from the back
  std::mutex done_mutex{};                                      // "done lock"
  std::vector<std::pair<std::string, DownloadOutcome>> done{};  // (session id, outcome) in finishing order
};

// Takes jobs off the back of the queue until it is empty; every job taken
// gets exactly one outcome in done. Never throws: an exception inside a job
// becomes that job's Failed.
void download_worker_thread(DownloadContext& context);

// One job, start to end; releases every lock it took before returning.
DownloadOutcome run_download_job(DownloadContext& context, const DownloadJob& job);

// budget, then drain (stop flag or a refused ticket), then cooldown.
std::optional<std::string> download_stop_reason(DownloadContext& context);

}  // namespace korvel
