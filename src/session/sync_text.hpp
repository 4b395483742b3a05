// The text of `sync`: one block of lines per channel report.
#pragma once

#include <string>
#include <vector>

#include "sync/report.hpp"

namespace korvel {

// One block per report, in order; lines inside a block are joined with
// "\n" and a block has no final line feed. Pure formatting.
std::vector<std::string> print_sync_report(const std::vector<ChannelSyncReport>& reports);

}  // namespace korvel
