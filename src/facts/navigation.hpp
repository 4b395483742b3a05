// The navigation map: the channels a session joined on this machine, every
// mirrored session of each with its exact local path, and what other
// sessions added since the join. Built from local files only; takes no lock
// and writes nothing.
#pragma once

#include <string_view>

#include "facts/session_joins.hpp"
#include "foundation/error.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"

namespace korvel {

// The session's map from its join file. Fails only with the Usage refusal
// for a session without an active join.
Result<Json> navigation_map_for_session(std::string_view client, std::string_view session_id);

// The map from given join records, generated at `now` (unix seconds).
Result<Json> build_navigation_map(std::string_view client, std::string_view session_id,
                                  const SessionJoins& joins, double now = now_unix());

}  // namespace korvel
