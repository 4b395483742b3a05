#include "sync/session_scans.hpp"

#include "foundation/names.hpp"
#include "metrics/engagement_scan.hpp"
#include "metrics/usage_event.hpp"

namespace korvel {
namespace {

struct ScanIds {
  SafeId client;
  SafeId session;
};

std::optional<ScanIds> scan_ids(const LinkedSession& session) {
  auto client = SafeId::parse(session.client);
  auto vendor = SafeId::parse(session.vendor_session_id);
  if (!client || !vendor) return std::nullopt;
  return ScanIds{std::move(*client), std::move(*vendor)};
}

}  // namespace

void scan_session_into(ChannelSyncReport& report, const std::string& channel_id, const LinkedSession& session,
                       const TranscriptScan& scan, double now) {
  auto ids = scan_ids(session);
  if (!ids) return;
  scan_engagement(ids->client, ids->session, channel_id, scan, now);
  report.sessions.push_back({session.vendor_session_id, scan.facts, client_context(scan)});
}

}  // namespace korvel
