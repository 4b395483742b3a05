// The download run of a channel sync: the planned downloads held back by
// their schedule, the workers, and each outcome counted into the report
// and, for a failure, into the session's download.json for a later retry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "foundation/channel_epochs.hpp"
#include "store/checkpoint.hpp"
#include "sync/budget.hpp"
#include "sync/download_worker.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {

// Keeps the jobs due now; each held-back one becomes a "parked" or
// "backoff" remaining row with its last fault.
std::vector<DownloadJob> hold_back_undue(const std::filesystem::path& dir, TickOrigin origin,
                                         std::vector<DownloadJob> jobs, ChannelSyncReport& report);

struct DownloadRun {
  ApiClient& client;
  const SessionLink& link;
  const std::vector<LinkedSession>& rows;
  std::filesystem::path dir;
  const TickBudget& budget;
  std::optional<AdmissionTicket> ticket;
  WaitProbe probe{};
  const WaitClock& clock = steady_wait_clock();
};

// Runs the jobs on max(1, min(jobs, 4)) workers beside a drain watchdog
// (with a ticket), then folds every outcome into the report; download_after
// moves to the last session that completed, stopped part way or failed.
// Fails when the storage context or a thread cannot be had.
Status run_channel_downloads(const DownloadRun& run, std::vector<DownloadJob> jobs, ChannelSyncReport& report,
                             std::string& download_after);

// One finished job in the report (and a failure in its checkpoint).
void count_download_outcome(const DownloadRun& run, const DownloadJob* job, const std::string& session,
                            const DownloadOutcome& outcome, ChannelSyncReport& report,
                            std::string& download_after);

}  // namespace korvel
