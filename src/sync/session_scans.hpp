// The engagement scans of one channel sync and the session rows they leave
// in its report: a tick's usage events describe a session (its facts, model
// and client version) by the row its scan made.
#pragma once

#include <string>

#include "backend/rows.hpp"
#include "facts/transcript_scan.hpp"
#include "sync/report.hpp"

namespace korvel {

// Records the session's engagement for the channel at now (unix seconds)
// and keeps the session's row in the channel's report. A session whose
// client or client session id is no safe id is neither scanned nor kept.
void scan_session_into(ChannelSyncReport& report, const std::string& channel_id, const LinkedSession& session,
                       const TranscriptScan& scan, double now);

}  // namespace korvel
