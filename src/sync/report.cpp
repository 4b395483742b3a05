/*
 * Fills one channel's tick report and renders it: add_error keeps the error lines and the class of
 * the first one, and sync_report_json turns a list of reports into the `sync --json` document, one
 * object per channel built by channel_json with transfer_stats_json.
 */
#include "sync/report.hpp"

namespace korvel {
namespace {

// Most fields are written even when empty or zero, but skipped, retired, reclaimed and
// reclaim_failed only when set. Fields not listed here, such as faults, remaining and sessions,
// never reach the JSON.
Json channel_json(const ChannelSyncReport& r) {
  Json out = Json::object();
  out["channel_id"] = r.channel_id;
  out["channel_name"] = r.channel_name;
  out["workspace_name"] = r.workspace_name;
  out["mirror_path"] = r.mirror_path;
  out["uploaded"] = r.uploaded;
  out["downloaded"] = r.downloaded;
  out["missing_local"] = r.missing_local;
  out["errors"] = r.errors;
  out["up_to_date"] = r.up_to_date;
  if (r.skipped) out["skipped"] = *r.skipped;
  if (!r.retired.empty()) out["retired"] = r.retired;
  out["upload_transfer"] = transfer_stats_json(r.upload_transfer);
  out["download_transfer"] = transfer_stats_json(r.download_transfer);
  out["legacy_renames"] = r.legacy_renames;
  if (r.reclaimed != 0) out["reclaimed"] = r.reclaimed;
  if (!r.reclaim_failed.empty()) out["reclaim_failed"] = r.reclaim_failed;
  out["manifest_updated"] = r.manifest_updated;
  return out;
}

}  // namespace

void add_error(ChannelSyncReport& report, std::string line, ErrorClass cls) {
  // The class is set only while the list is still empty, so a later line never replaces it.
  if (report.errors.empty()) report.error_class = std::move(cls);
  report.errors.push_back(std::move(line));
}

void add_error(ChannelSyncReport& report, const CommandError& error, std::string_view context) {
  // With context "x" the line is "x: {text}"; with an empty context it is the error text alone.
  std::string line = context.empty() ? error.text() : std::string(context) + ": " + error.text();
  add_error(report, std::move(line), classify_error(error));
}

ErrorClass first_error_class(const ChannelSyncReport& report) {
  // A report whose first line had no class, or that has no errors at all, gives "other" with no
  // further detail.
  return report.error_class.value_or(ErrorClass{"other", std::nullopt});
}

Json transfer_stats_json(const TransferStats& stats) {
  return Json{{"full", stats.full},
              {"delta", stats.delta},
              {"logical_bytes", stats.logical_bytes},
              {"client_bytes", stats.client_bytes}};
}

Json sync_report_json(const std::vector<ChannelSyncReport>& reports, bool dry_run) {
  Json channels = Json::array();
  for (const ChannelSyncReport& r : reports) channels.push_back(channel_json(r));
  return Json{{"channels", std::move(channels)}, {"dry_run", dry_run}};
}

}  // namespace korvel
