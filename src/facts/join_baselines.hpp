// The walks over every join file of the machine that change the records of
// one channel: capturing join baselines after a channel sync, marking the
// records of a removed channel gone, and closing them when the workspace is
// left. Each holds sessions/.lock for the whole walk; the channel id is
// only compared with record keys and never names a file.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "backend/rows.hpp"
#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "util/json.hpp"

namespace korvel {

// For each session with an active record of the channel and no baseline
// yet, records the channel's head (the latest other mirrored session and
// the totals of the other mirrored sessions in manifest["sessions"]) once
// every other linked session's id is in mirrored_ids. Returns the number of
// join files rewritten.
Result<std::size_t> capture_join_baselines(const SafeId& channel_id, const Json& manifest,
                                           std::string_view captured_at,
                                           std::span<const LinkedSession> linked,
                                           const std::set<std::string>& mirrored_ids);

// Marks every record of the channel gone (closing it with left_at when it
// is still active) and, with mirror_cleared, notes that the local mirror
// was removed. Returns the number of join files rewritten.
Result<std::size_t> mark_channel_joins_gone(const SafeId& channel_id, std::string_view left_at,
                                            bool mirror_cleared);

// Sets left_at on every record of the channel that has none; a record left
// earlier keeps its time. Files that cannot be read or parsed are passed
// over; the first failed write ends the walk with its error. Returns the
// number of join files rewritten.
Result<std::size_t> mark_channel_joins_left(std::string_view channel_id, std::string_view left_at);

}  // namespace korvel
