/*
 * Renders the signed-in user's backend-recorded sessions for `session list`. cmd_session_list
 * signs in and selects the sessions owned by the client's user. It builds both the JSON rows
 * (through session_list_json) and the text from that one vector, and print_json_or_text picks one
 * of them by the json flag.
 */
#include "session/session_list.hpp"

#include "backend/api.hpp"
#include "backend/selects.hpp"
#include "foundation/output.hpp"
#include "session/rows.hpp"
#include "util/display.hpp"

namespace korvel {

std::string session_list_text(const std::vector<OwnedSession>& sessions) {
  if (sessions.empty())
    return "No sessions of yours are recorded in Korvel yet (a session is recorded when it first joins a channel).";
  std::string text;
  for (const OwnedSession& s : sessions) {
    // The newline goes only between session blocks, so the text starts and ends without a line
    // feed.
    if (!text.empty()) text += "\n";
    text += display_text(s.client) + "  " + display_text(s.vendor_session_id) + "  (korvel id " +
            display_text(s.id) + (s.created_at ? ", recorded " + display_text(*s.created_at) : "") + ")";
    // A link with unlinked_at set shows "left <time>"; every other link shows "active since
    // <linked_at>".
    for (const OwnedSessionLink& l : s.links)
      text += "\n    #" + display_text(l.channel_name) +
              (l.unlinked_at ? "  left " + display_text(*l.unlinked_at)
                             : "  active since " + display_text(l.linked_at));
    if (s.links.empty()) text += "\n    no channel links";
  }
  return text;
}

Status cmd_session_list(const session_cmd::List& command) {
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  auto sessions = list_owned_sessions(*client, client->user_id());
  if (!sessions) return std::unexpected(sessions.error());
  Json rows = Json::array();
  for (const OwnedSession& s : *sessions) rows.push_back(session_list_json(s));
  print_json_or_text(command.json, session_list_text(*sessions), Json{{"sessions", std::move(rows)}});
  return {};
}

}  // namespace korvel
