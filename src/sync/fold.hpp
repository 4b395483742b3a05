// The workspace pass's results as every channel of the workspace reads
// them, and their folding into one channel's report.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/rows.hpp"
#include "foundation/fault_record.hpp"
#include "sync/reconcile.hpp"
#include "sync/report.hpp"
#include "sync/transfer_scans.hpp"
#include "sync/workspace_pass.hpp"

namespace korvel {

struct PassFailure {
  std::string message;
  FaultRecord fault;
};

// One joined workspace pass.
struct PassOutcomes {
  std::vector<MissingSession> missing;   // local transcripts that could not be read
  std::vector<WaitingTransfer> waiting;  // uploads held back by their schedule
  std::vector<std::string> sessions;     // own sessions current in the store
  std::optional<PassFailure> pass_failure;
  std::set<std::string> pass_channels;  // the channels the pass served
  std::map<std::string, PassSessionResult> results;
  std::map<std::string, ReclaimSummary> reclaims;
};

// Appends the pass's results for the sessions the channel links to the
// report: uploads, failures with their faults, waiting work and reclaims.
// A session published for several channels counts its bytes and reclaims
// once, in the first channel that links it; a freshly published session
// among the rows gets its engagement scan and its session row. Never fails.
void fold_channel_outcomes(ChannelSyncReport& report, const PassOutcomes& outcomes,
                           const std::vector<LinkedSession>* channel_sessions, const std::string& channel_id);

}  // namespace korvel
