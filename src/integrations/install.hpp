// `korvel install <client>`: connects Claude Code or Codex to korvel for the
// current user (hooks, MCP server entry, skill, and for Claude Code the
// mirror's read permission), records the integration and says which running
// doorways still run an earlier build.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "integrations/doorway_registry.hpp"

namespace korvel {

// The command: home, the running executable and the state home, then
// install_client printing to standard output; after a real run, the
// doorway registry's sweep and the doorway notes.
Status cmd_install(const cmd::Install& command);

struct InstallRequest {
  std::string client;  // "claude-code" or "codex"
  bool dry_run = false;
  bool managed_hook = false;
  bool quiet = false;  // no progress lines and no summary (the dry-run listing still shows)
  std::filesystem::path home;
  std::filesystem::path state_home;
  std::string exe;
};

// Plans from the client's files, then prints the plan (dry run) or carries
// it out: the mirror, the writes, the removals, the integration record. A
// refusal while planning leaves every file as it was.
Status install_client(const InstallRequest& request, std::ostream& out);

// The notes about doorways of this client (or of an unknown one) that are
// neither current nor another user's: those that refresh themselves, then
// those that wait for their client; one line each, without newlines.
std::vector<std::string> doorway_notes(std::string_view client,
                                       const Result<std::vector<DoorwayReport>>& inspected);

}  // namespace korvel
