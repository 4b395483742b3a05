/*
 * Turns sync reports into the compact JSON rows of a background sync's log record.
 * channel_sync_row_json always writes the seven core members. It adds faults, progress, reclaim,
 * retire and skip members only when they are non-empty or nonzero. sync_rows_json maps the reports
 * in order.
 */
#include "session/sync_rows.hpp"

namespace korvel {
namespace {

Json transfer_object(const TransferStats& t) {
  return Json{{"client_bytes", t.client_bytes},
              {"delta", t.delta},
              {"full", t.full},
              {"logical_bytes", t.logical_bytes}};
}

Json fault_object(const SessionFault& f) {
  return Json{{"class", f.fault.cls},
              {"code", f.fault.code ? Json(*f.fault.code) : Json(nullptr)},
              {"session", f.session}};
}

}  // namespace

Json channel_sync_row_json(const ChannelSyncReport& r) {
  Json row{{"channel", r.channel_name},         {"download_transfer", transfer_object(r.download_transfer)},
           {"downloaded", r.downloaded.size()}, {"errors", r.errors},
           {"up_to_date", r.up_to_date},        {"upload_transfer", transfer_object(r.upload_transfer)},
           {"uploaded", r.uploaded.size()}};
  // Each fault keeps its session and class; code is null when the fault has none.
  if (!r.session_faults.empty()) {
    Json faults = Json::array();
    for (const SessionFault& f : r.session_faults) faults.push_back(fault_object(f));
    row["faults"] = std::move(faults);
  }
  // progress appears when anything remains, is in progress or is parked; progressed sums uploaded,
  // downloaded and in-progress, e.g. 3 + 1 + 2 gives 6.
  if (!r.remaining.empty() || !r.in_progress.empty() || r.parked_transfers != 0)
    row["progress"] = Json{{"parked", r.parked_transfers},
                           {"progressed", r.uploaded.size() + r.downloaded.size() + r.in_progress.size()},
                           {"remaining", r.remaining.size()}};
  if (!r.reclaim_failed.empty()) row["reclaim_failed"] = r.reclaim_failed;
  if (r.reclaimed != 0) row["reclaimed"] = r.reclaimed;
  if (!r.retired.empty()) row["retired"] = r.retired;
  if (r.skipped) row["skipped"] = *r.skipped;
  return row;
}

Json sync_rows_json(const std::vector<ChannelSyncReport>& reports) {
  Json rows = Json::array();
  for (const ChannelSyncReport& r : reports) rows.push_back(channel_sync_row_json(r));
  return rows;
}

}  // namespace korvel
