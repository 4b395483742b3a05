// log/doorway.jsonl: the "open" record written each time the doorway map is
// asked for, by the MCP tool and by the `open` command alike.
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace korvel {

enum class OpenOutcome { Map, NoJoins };
enum class OpenSurface { Mcp, Cli };

// "map" / "no_joins".
std::string_view outcome_word(OpenOutcome outcome);
// "mcp" / "cli".
std::string_view surface_word(OpenSurface surface);

// The record: client, event "open", outcome, session_id, surface, ts.
Json doorway_open_record(std::string_view client, std::string_view session_id, OpenOutcome outcome,
                         OpenSurface surface, double ts);

// Appends one record under shared admission; writes nothing while a local
// reset is in progress, and drops the line on any failure.
void log_doorway_open(std::string_view client, std::string_view session_id, OpenOutcome outcome,
                      OpenSurface surface);

}  // namespace korvel
