// Serving a `tools/call` of `open`: the calling session's navigation map as
// text and as structured content, or an error result that says why not.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "facts/navigation.hpp"
#include "util/json.hpp"

namespace korvel {

// What a call without a usable `client` and `session_id` gets.
inline constexpr std::string_view kOpenIdentityRefusal =
    "Korvel could not identify this session: the Korvel PreToolUse hook did not inject this call's host session identity (client + session_id). This happens when the Korvel integration is not installed for this client or the hook was not loaded (restart the client after `korvel install`). Korvel never guesses a session.";

// The longest answer line the doorway sends. A client reads a line whole
// before it parses it, and the official client gives up on a line over
// 10 MiB, dropping the whole connection with it.
inline constexpr std::size_t kAnswerLineCap = 8 * 1024 * 1024;

// The error text that stands in for a map whose result would take `bytes`
// where the answer has `room` for it.
std::string map_too_large_text(std::size_t bytes, std::size_t room);

// The calling session's map, or the text of the error result: a call
// without a usable identity, a session without a current join, or a map
// whose result would take more than `room` bytes of the answer line. A
// served map or a missing join is logged (and a map recorded) under the
// shared invocation lock; while a local reset holds that lock closed
// nothing is written. A map too large to send is neither: it was not served.
[[nodiscard]] std::expected<NavigationMap, std::string> call_open_tool(const Json& arguments,
                                                                       std::size_t room = kAnswerLineCap);

// The tool result object: `content` with the map as pretty text and
// `structuredContent` with the map, or `content` with the text and
// `isError` true.
Json open_tool_result(std::expected<NavigationMap, std::string> outcome);
// open_tool_result written compactly to sink; a map's text and structured
// content are written from the map as they go, never held as text.
void write_open_tool_result(const std::expected<NavigationMap, std::string>& outcome,
                            const std::function<void(std::string_view)>& sink);

}  // namespace korvel
