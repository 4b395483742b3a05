// How far korvel is integrated into Claude Code and Codex for one user, read
// from the client files without changing anything, and the tests that
// recognise korvel's own entries in them. Nothing here fails: a file that
// cannot be read or understood counts as missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace korvel {

// One client's integration as found on disk.
struct ClientIntegration {
  std::string client;          // "claude-code" or "codex"
  std::string state;           // recorded in integration.json: "integrated", "removed" or "absent"
  bool hook = false;           // the identity hook is present
  bool sync_hook = false;      // the sync hook is present
  bool mcp = false;            // korvel's MCP server entry is present
  bool skill = false;          // the skill document exists and is UTF-8 text
  bool skill_current = false;  // ... and equals what this program installs
  bool managed = false;        // Codex: the managed requirements file is korvel's
  bool operator==(const ClientIntegration&) const = default;
};

enum class HookRole { Identity, Sync, Permission };
// "identity hook", "sync hook", "permission hook".
std::string_view hook_role_text(HookRole role);

// Claude Code's record, then Codex's. The Codex skill is compared with the
// document rendered for executable.
std::vector<ClientIntegration> inspect_client_integration(const std::filesystem::path& home,
                                                          const std::filesystem::path& state_home,
                                                          std::string_view executable);

// Whether either client has korvel's identity hook (what the missing-identity
// message tells people to do depends on it).
bool identity_hook_installed(const std::filesystem::path& home, const std::filesystem::path& state_home);

// Whether a hooks container (nullptr: none) holds a hook item whose command
// contains marker.
bool find_korvel_hooks(const Json* container, std::string_view marker);

// The role of a korvel hook command and the executable it names (quotes
// stripped from its ends); nullopt when no marker has text before it.
std::optional<std::pair<HookRole, std::string>> classify_hook_command(std::string_view command);

// Every korvel hook command of a container, with its role, in key and list order.
std::vector<std::pair<HookRole, std::string>> inspect_hook_entries(const Json* container);

// One executable an integration calls: the client, the role ("identity
// hook", ..., or "doorway" for an MCP server command) and its path.
struct RegisteredExecutable {
  std::string client;
  std::string role;
  std::string executable;
  bool operator==(const RegisteredExecutable&) const = default;
};
// Appends the triple unless an equal one is listed.
void add_registered_executable(std::vector<RegisteredExecutable>& list, std::string_view client,
                               std::string_view role, std::string_view executable);

}  // namespace korvel
