// The engagement scans of one channel sync and the session rows they leave
// in its report: a tick's usage events describe a session (its facts, model
// and client version) by the row its scan made.
#pragma once

#include <string>
#include <vector>

#include "backend/rows.hpp"
#include "facts/transcript_scan.hpp"
#include "sync/report.hpp"

namespace korvel {

// Records the session's engagement for the channel at now (unix seconds)
// and keeps the session's row in the channel's report. A session whose
// client or client session id is no safe id is neither scanned nor kept.
void scan_session_into(ChannelSyncReport& report, const std::string& channel_id, const LinkedSession& session,
                       const TranscriptScan& scan, double now);

// For each of the user's own open sessions of the rows whose transcript is
// a file on this machine, in row order, and that this report has not
// scanned yet: when its engagement scan is due at now (an open turn waits,
// or a served map is old enough to report), reads the transcript and scans
// it. So a session that goes quiet still has its maps and its last turn
// reported. A transcript that cannot be read is passed over.
void scan_due_sessions(ChannelSyncReport& report, const std::string& channel_id,
                       const std::vector<LinkedSession>& rows, const std::string& user_id, double now);

}  // namespace korvel
