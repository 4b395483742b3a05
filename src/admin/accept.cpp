/*
 * Turns an invitation URL or a bare token into a token and redeems it for a workspace. cmd_accept
 * extracts the token first, so a malformed link fails before any browser sign-in opens; it then
 * signs in through the browser, stores the credentials and redeems. cmd_workspace_join needs a
 * stored sign-in and redeems the token it is given as it stands, without parsing it.
 */
#include "admin/accept.hpp"

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "backend/browser_sign_in.hpp"
#include "backend/operations.hpp"
#include "backend/query.hpp"
#include "build_settings.hpp"
#include "foundation/output.hpp"
#include "util/display.hpp"
#include "util/white_space.hpp"

namespace korvel {

Result<std::string> invitation_token(std::string_view url_or_token) {
  const std::string_view text = trim_white_space(url_or_token);
  if (text.empty())
    return std::unexpected(CommandError::usage(
        "No invitation URL or token given. Pass the accept URL from your invitation email, e.g. `korvel accept '" +
        std::string(build::kDefaultAcceptBase) + "?t=…'`."));
  // Text without "://" counts as a bare token and is returned trimmed, with no further check.
  if (text.find("://") == std::string_view::npos) return std::string(text);

  auto pairs = url_query_pairs(text);
  if (!pairs) return std::unexpected(CommandError::usage("That does not look like a valid accept URL."));
  for (const QueryPair& pair : *pairs) {
    if (pair.name != "t") continue;
    // Only the first pair named t is used: an empty value ends the search and gives the
    // missing-token error below.
    if (pair.value.empty()) break;
    return pair.value;
  }
  return std::unexpected(CommandError::usage(
      "That accept URL has no invitation token (`?t=…`). Use the exact link from your invitation."));
}

Status cmd_accept(const cmd::Accept& command) {
  auto token = invitation_token(command.url_or_token);
  if (!token) return std::unexpected(token.error());
  auto client = new_api_client(SignIn::Optional, new_service_state());
  if (!client) return std::unexpected(client.error());
  auto signed_in = browser_sign_in(client->token_service);
  if (!signed_in) return std::unexpected(signed_in.error());
  // Credentials are stored before redeeming, so a failed store returns before the invitation is
  // used.
  if (auto stored = store_credentials(*client, std::move(*signed_in)); !stored) return stored;
  auto workspace = redeem_invitation(*client, *token);
  if (!workspace) return std::unexpected(workspace.error());
  // The JSON form wraps the workspace beside a status field, unlike workspace join, which prints
  // the workspace object alone.
  print_json_or_text(
      command.json,
      "You're in — joined workspace '" + display_text(workspace->name) + "'. Try `korvel channel list`.",
      Json{{"status", "accepted"}, {"workspace", workspace_json(*workspace)}});
  return {};
}

Status cmd_workspace_join(const workspace_cmd::Join& command) {
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  auto workspace = redeem_invitation(*client, command.token);
  if (!workspace) return std::unexpected(workspace.error());
  print_json_or_text(command.json,
                     "Joined workspace '" + display_text(workspace->name) + "'. Try `korvel channel list`.",
                     workspace_json(*workspace));
  return {};
}

}  // namespace korvel
