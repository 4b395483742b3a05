// The compact per-channel rows of a background sync's log record: counts
// instead of session lists, the skip word instead of its sentence, and
// members left out when they have nothing to say.
#pragma once

#include <vector>

#include "sync/report.hpp"
#include "util/json.hpp"

namespace korvel {

// One report's row (keys sorted): channel, download_transfer, downloaded,
// errors, up_to_date, upload_transfer and uploaded always; faults, progress,
// reclaim_failed, reclaimed, retired and skipped only when they say something.
Json channel_sync_row_json(const ChannelSyncReport& report);
// One row per report, in order, as a JSON array.
Json sync_rows_json(const std::vector<ChannelSyncReport>& reports);

}  // namespace korvel
