// The navigation map: the channels a session joined on this machine, every
// mirrored session of each with its exact local path, and what other
// sessions added since the join. Built from local files only; takes no lock
// and writes nothing.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "facts/channel_entries.hpp"
#include "facts/session_joins.hpp"
#include "foundation/error.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"

namespace korvel {

// The map as read, before it is a JSON value: large maps are written
// straight from it rather than through a value tree.
struct NavigationChannel {
  Json head;                                  // every member but "sessions"
  std::vector<ChannelSessionEntry> sessions;  // in map order, newest first
};
struct NavigationMap {
  Json head;                                // every member but "joined_channels"
  std::vector<NavigationChannel> channels;  // in map order
};

// The session's map from its join file. Fails only with the Usage refusal
// for a session without an active join.
Result<Json> navigation_map_for_session(std::string_view client, std::string_view session_id);
Result<NavigationMap> read_navigation_map_for_session(std::string_view client, std::string_view session_id);

// The map from given join records, generated at `now` (unix seconds).
Result<Json> build_navigation_map(std::string_view client, std::string_view session_id,
                                  const SessionJoins& joins, double now = now_unix());
Result<NavigationMap> read_navigation_map(std::string_view client, std::string_view session_id,
                                          const SessionJoins& joins, double now = now_unix());

// The map as a JSON value.
Json navigation_map_value(NavigationMap map);
// One session's row of the map.
Json navigation_session_value(ChannelSessionEntry entry);
// Writes what dump_pretty (indent 2) or dump_compact (indent -1) prints for
// navigation_map_value(map), handing the text to sink in pieces.
void write_navigation_map(const NavigationMap& map, int indent,
                          const std::function<void(std::string_view)>& sink);

}  // namespace korvel
