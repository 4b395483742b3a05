// `korvel open`: the invoking session's navigation map from the command
// line, as text for a person or, with --json, the map itself; and the one
// health line of a channel that the text map and `doctor` print.
#pragma once

#include <optional>
#include <string>

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "facts/navigation.hpp"
#include "foundation/error.hpp"
#include "foundation/health.hpp"
#include "util/json.hpp"

namespace korvel {

// Builds and prints the map; when admitted (no local reset in progress)
// logs the open and records the served map. The builder's error after its
// "no_joins" log line.
Status cmd_open(const cmd::Open& command, const OptIdentity& identity);
// The map as text, each channel member read defensively (a missing or
// mistyped one takes its default); "No joined channels." when it lists
// none. Every value passes display_text.
std::string navigation_map_text(const NavigationMap& map);
// "health: never synced on this machine", "health: ok (…)" or the
// persistent line with its parts, times as UTC text.
std::string format_channel_health(const std::optional<HealthView>& view);

}  // namespace korvel
