#include "cli/hook_args.hpp"

#include "hooks/cmd_hook_authorize.hpp"
#include "hooks/cmd_hook_rewrite.hpp"
#include "hooks/hook_sync.hpp"

namespace korvel {

std::optional<Commands> installed_hook_command(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  const std::string& word = args[0];
  const std::string& client = args[1];
  const bool known_client = client == "claude-code" || client == "codex";
  if (word == cmd::HookRewrite::kName && known_client) return cmd::HookRewrite{.target = client};
  if (word == cmd::HookSync::kName && known_client) return cmd::HookSync{.target = client};
  if (word == cmd::HookAuthorize::kName && client == "codex") return cmd::HookAuthorize{.target = client};
  return std::nullopt;
}

Status run_installed_hook(const Commands& hook) {
  if (const auto* rewrite = std::get_if<cmd::HookRewrite>(&hook)) return cmd_hook_rewrite(*rewrite);
  if (const auto* sync = std::get_if<cmd::HookSync>(&hook)) return cmd_hook_sync(*sync);
  return cmd_hook_authorize(std::get<cmd::HookAuthorize>(hook));
}

}  // namespace korvel
