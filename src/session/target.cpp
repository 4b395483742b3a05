/*
 * find_target_channel resolves the workspace from the -w argument and the configured default, then
 * looks the channel up by name in it, returning either step's error unchanged. session_ids checks
 * the client before the session id, so when both are bad the client's error is the one reported.
 */
#include "session/target.hpp"

#include "backend/operations.hpp"
#include "backend/selects.hpp"
#include "foundation/config.hpp"

namespace korvel {

Result<ChannelTarget> find_target_channel(ApiClient& client, const std::optional<std::string>& workspace_arg,
                                          std::string_view name) {
  auto workspace = resolve_workspace(client, workspace_arg, read_default_workspace());
  if (!workspace) return std::unexpected(workspace.error());
  auto channel = find_channel(client, workspace->id, name);
  if (!channel) return std::unexpected(channel.error());
  return ChannelTarget{std::move(*workspace), std::move(*channel)};
}

Result<SessionIds> session_ids(std::string_view client, std::string_view session_id) {
  auto c = SafeId::check("client", client);
  if (!c) return std::unexpected(c.error());
  auto s = SafeId::check("session id", session_id);
  if (!s) return std::unexpected(s.error());
  return SessionIds{std::move(*c), std::move(*s)};
}

}  // namespace korvel
