// Serving a `tools/call` of `open`: the calling session's navigation map as
// text and as structured content, or an error result that says why not.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel {

// What a call without a usable `client` and `session_id` gets.
inline constexpr std::string_view kOpenIdentityRefusal =
    "Korvel could not identify this session: the Korvel PreToolUse hook did not inject this call's host "
    "session "
    "identity (client + session_id). This happens when the Korvel integration is not installed for this "
    "client or "
    "the hook was not loaded (restart the client after `korvel install`). Korvel never guesses a session.";

// The calling session's map, or the text of the error result: a call
// without a usable identity, or a session without a current join. A served
// map or a missing join is logged (and a map recorded) under the shared
// invocation lock; while a local reset holds that lock closed nothing is
// written.
[[nodiscard]] std::expected<Json, std::string> call_open_tool(const Json& arguments);

// The tool result object: `content` with the map as pretty text and
// `structuredContent` with the map, or `content` with the text and
// `isError` true.
Json open_tool_result(std::expected<Json, std::string> outcome);
// open_tool_result written compactly to sink; a map's text and structured
// content are written from the map as they go, never held as text.
void write_open_tool_result(const std::expected<Json, std::string>& outcome,
                            const std::function<void(std::string_view)>& sink);

}  // namespace korvel
