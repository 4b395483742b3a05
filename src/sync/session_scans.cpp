/*
 * Runs engagement scans for a channel's sessions and records each scanned session as a row in the
 * channel's report. scan_due_sessions picks the user's own open sessions whose transcript is a
 * regular file here and that the report lacks, then asks engagement_scan_due. It reads each due
 * transcript and hands it to scan_session_into, which both records engagement and appends the row.
 */
#include "sync/session_scans.hpp"

#include <algorithm>

#include "foundation/names.hpp"
#include "metrics/engagement_scan.hpp"
#include "metrics/usage_event.hpp"
#include "platform/fs.hpp"

namespace korvel {
namespace {

struct ScanIds {
  SafeId client;
  SafeId session;
};

// Both the client and the vendor session id must parse as SafeId. If either fails, the session is
// dropped.
std::optional<ScanIds> scan_ids(const LinkedSession& session) {
  auto client = SafeId::parse(session.client);
  auto vendor = SafeId::parse(session.vendor_session_id);
  if (!client || !vendor) return std::nullopt;
  return ScanIds{std::move(*client), std::move(*vendor)};
}

// Searches the rows linearly by vendor session id, the same id scan_session_into stores. A session
// already scanned into this report is therefore not scanned again.
bool already_scanned(const ChannelSyncReport& report, const std::string& vendor_session_id) {
  return std::any_of(report.sessions.begin(), report.sessions.end(),
                     [&](const SessionRow& row) { return row.session_id == vendor_session_id; });
}

// The user's own open session whose transcript is a regular file here.
bool own_local_session(const LinkedSession& session, const std::string& user_id) {
  // The stat follows links, so a transcript path that links to a regular file counts.
  return session.owner_user_id == user_id && !session.unlinked_at && session.transcript_path &&
         !session.transcript_path->empty() && regular_file_stat(*session.transcript_path, Follow::Yes);
}

}  // namespace

void scan_session_into(ChannelSyncReport& report, const std::string& channel_id, const LinkedSession& session,
                       const TranscriptScan& scan, double now) {
  auto ids = scan_ids(session);
  if (!ids) return;
  scan_engagement(ids->client, ids->session, channel_id, scan, now);
  report.sessions.push_back({session.vendor_session_id, scan.facts, client_context(scan)});
}

void scan_due_sessions(ChannelSyncReport& report, const std::string& channel_id,
                       const std::vector<LinkedSession>& rows, const std::string& user_id, double now) {
  for (const LinkedSession& session : rows) {
    if (!own_local_session(session, user_id) || already_scanned(report, session.vendor_session_id)) continue;
    auto ids = scan_ids(session);
    if (!ids || !engagement_scan_due(ids->client, ids->session, now)) continue;
    // A transcript that fails to read leaves no row and no engagement record.
    auto scan = read_session_facts(*session.transcript_path, session.client);
    if (scan) scan_session_into(report, channel_id, session, *scan, now);
  }
}

}  // namespace korvel
