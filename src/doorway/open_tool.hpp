// Serving a `tools/call` of `open`: the calling session's navigation map as
// text and as structured content, or an error result that says why not.
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace korvel {

// What a call without a usable `client` and `session_id` gets.
inline constexpr std::string_view kOpenIdentityRefusal =
    "Korvel could not identify this session: the Korvel PreToolUse hook did not inject this call's host session "
    "identity (client + session_id). This happens when the Korvel integration is not installed for this client or "
    "the hook was not loaded (restart the client after `korvel install`). Korvel never guesses a session.";

// The tool result for the call's arguments; never fails. A served map or a
// missing join is logged (and a map recorded) under the shared invocation
// lock; while a local reset holds that lock closed nothing is written.
Json call_open_tool(const Json& arguments);

}  // namespace korvel
