// `korvel uninstall <client>` and the target user's half of the product
// removal: takes korvel's own entries out of the clients' files (hook items,
// the MCP server entry or table, the skill directories, the mirror
// permission, the legacy rules file, the managed Codex hooks when allowed),
// leaving every foreign entry and every file that holds one; records the
// removal, then keeps or purges the local state home.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// `korvel uninstall <client> [--purge-local]`: the removal for that client,
// with /etc/codex/requirements.toml under the system root as the managed file.
Status cmd_uninstall(const cmd::Uninstall& command);

// `korvel uninstall --all --as-target-user [--purge-local]`: both clients,
// no managed file (the administrator's run removes it).
Status uninstall_all_clients(const cmd::Uninstall& command);

struct UninstallTarget {
  std::filesystem::path home;
  std::filesystem::path state_home;
  std::optional<std::filesystem::path> managed_requirements;  // deleted when korvel's and allowed
};

// Removes korvel's part of one client's files, one file after the other;
// the report lines of what went, in order. A managed file that cannot be
// deleted gets a note on out and is no error. Usage for an unknown client;
// the first file that cannot be read, understood or written ends it, with
// the files before it already changed.
Result<std::vector<std::string>> uninstall_client(std::string_view client, const UninstallTarget& target,
                                                  std::ostream& out);

// Purges the state home (when asked and it exists) or records each client
// as removed, then prints "removed {line}" per report line, or that nothing
// of korvel's was installed for the clients.
Status report_uninstall(const std::filesystem::path& state_home, const std::vector<std::string>& clients,
                        bool purge_local, std::vector<std::string> report, std::ostream& out);

// The refusal of a purge of state_home that check_purge_target finds, as
// "refusing to purge {}: {}; nothing was removed."; success for a state
// home that does not exist.
Status check_uninstall_purge(const std::filesystem::path& home, const std::filesystem::path& state_home);

}  // namespace korvel
