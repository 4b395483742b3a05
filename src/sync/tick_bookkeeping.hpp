// What a tick records besides its reports: the tick cursor, a failed
// attempt in a channel's health when the tick fails around it, and the
// staging counters and health of a channel it deferred with a failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/health.hpp"
#include "foundation/lifecycle.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/workspace_prep.hpp"

namespace korvel {

// The tick cursor's text: {"after":"<channel id>"}, compact.
std::string encode_tick_cursor(const std::string& channel_id);
// The cursor's "after": one JSON object with it as a string.
[[nodiscard]] std::expected<std::string, std::string> parse_tick_cursor(std::string_view text);
// Writes tick-cursor.json, 0600.
Status write_tick_cursor(const std::string& channel_id);
// The cursor's "after"; missing, unreadable or unusable reads as none.
std::optional<std::string> read_tick_cursor();

// One failed attempt of the tick in the channel's .health.json, its
// session counts carried over; false (nothing written) for an id that is
// no channel id, refused admission or a failed write.
bool record_tick_health(const std::string& channel_id, const CommandError& error,
                        const std::optional<LifecycleClaim>& claim);

// For a channel the tick skipped whose report carries a session fault: the
// report's staging counters and a failed attempt in its health, under
// admission; a failed write ends as "health: {}" in the report's errors.
void defer_channel(const WorkspacePassHandle& workspace, ChannelSyncReport& report, const SessionLink& link,
                   const std::optional<LifecycleClaim>& claim);

// A channel that did not run this time: the workspace pass joined (the
// probe first) and its outcomes folded into the report with the rows the
// planning holds for the channel, then defer_channel.
void defer_with_pass(WorkspacePassHandle& workspace, ChannelSyncReport& report, const SessionLink& link,
                     const std::optional<LifecycleClaim>& claim, const WaitProbe& probe);

// record_channel_health at the current time.
Status record_health_now(const std::filesystem::path& mirror_dir, const HealthAttempt& attempt);

}  // namespace korvel
