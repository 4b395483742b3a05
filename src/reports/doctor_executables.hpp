// Which korvel executables are in play on this machine: the one running,
// the first on PATH, the package's, and those the client integrations call;
// and a warning for each that is not the running one. Reads only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/integration_state.hpp"
#include "util/json.hpp"

namespace korvel {

struct ExecutablesCheck {
  std::string running;                             // the running program, canonical ("" when unknown)
  std::optional<std::string> path_first;           // the first executable korvel on PATH, canonical
  std::optional<std::string> installed;            // the package's /usr/local/bin/korvel, canonical
  std::vector<RegisteredExecutable> integrations;  // in collection order
  std::vector<std::string> warnings;
};

// The first regular file "<dir>/korvel" with an execute bit, for the
// non-empty pieces of path_value in order, canonical (the joined path when
// that fails); nullopt when none is found.
std::optional<std::string> first_korvel_on_path(std::string_view path_value);

// The executables the integrations under home call: Claude Code hooks and
// MCP entry, Codex hooks, the package-managed Codex hooks, the Codex MCP
// entry. Unreadable or malformed files add nothing.
std::vector<RegisteredExecutable> registered_executables(const std::filesystem::path& home);

// The warnings for the check's values, in their fixed order.
std::vector<std::string> executables_warnings(const ExecutablesCheck& check);

// The whole check for the running program's path under the user's home
// (PATH from the environment, the package path under the system root).
ExecutablesCheck check_executables(std::string_view program, const std::filesystem::path& home);

// {"installed", "integrations", "path_first", "running", "warnings"}.
Json executables_json(const ExecutablesCheck& check);

}  // namespace korvel
