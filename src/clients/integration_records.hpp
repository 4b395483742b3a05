// integration.json in the state home: per client, whether korvel last
// integrated itself into it or removed itself. A record of what korvel did,
// not of what the client files hold (the inspection reads those).
//
// The file maps "claude-code" and "codex" to {at, state, version}; other
// keys stay as they are. It is written in the settings-file form, mode
// 0600, under locks/integration.lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr std::string_view kStateIntegrated = "integrated";
inline constexpr std::string_view kStateRemoved = "removed";
inline constexpr std::string_view kStateAbsent = "absent";

// Replaces client's record with state ("integrated" or "removed") at the
// current time. Creates the state home (0777 less the umask) when missing;
// refuses, naming the file, an integration.json that is not a JSON object.
Status record_integration_state(const std::filesystem::path& state_home, std::string_view client,
                                std::string_view state);

// The client's recorded state in a parsed integration.json: "integrated",
// "removed", or "absent" for anything else.
std::string integration_state_of(const Json& document, std::string_view client);

}  // namespace korvel
