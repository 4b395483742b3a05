/*
 * Turns the exact two-word lines the installed hooks run with straight into their command; any
 * other list yields none.
 */
#include "cli/hook_args.hpp"

namespace korvel {

std::optional<Commands> installed_hook_command(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  const std::string& word = args[0];
  const std::string& client = args[1];
  const bool known_client = client == "claude-code" || client == "codex";
  if (word == cmd::HookRewrite::kName && known_client) return cmd::HookRewrite{.target = client};
  if (word == cmd::HookSync::kName && known_client) return cmd::HookSync{.target = client};
  // `hook-authorize claude-code` falls through to the parser, whose choice list for that command
  // holds only codex.
  if (word == cmd::HookAuthorize::kName && client == "codex") return cmd::HookAuthorize{.target = client};
  return std::nullopt;
}

}  // namespace korvel
