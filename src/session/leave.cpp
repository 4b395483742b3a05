/*
 * Ends a session's link to a channel on the backend, then updates this machine's records.
 * cmd_leave finds the invoking session on the server, while cmd_session_unlink picks exactly one
 * of the user's listed sessions. Both then resolve the channel, call leave_channel and pass its
 * result to finish_leave. finish_leave marks the local join record left under the session-joins
 * lock, records a membership change and prints text or JSON. Every error before leave_channel
 * succeeds returns at once, with nothing written locally.
 */
#include "session/leave.hpp"

#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "backend/selects.hpp"
#include "facts/session_joins.hpp"
#include "foundation/names.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "session/target.hpp"
#include "session/trigger_transitions.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// Both commands build their client here with sign-in required, because the lookups that follow
// pass client->user_id().
Result<ApiClient> signed_in_client() { return new_api_client(SignIn::Required, new_service_state()); }

// Sets left_at on the session's record of the channel when it has none.
// true when the session has a record of the channel on this machine.
Result<bool> mark_join_left(std::string_view client, std::string_view vendor_session_id,
                            std::string_view channel_id, const std::string& left_at) {
  // The ids from session_ids name the local record that is read and written below; if they fail,
  // the function returns before taking the lock.
  auto ids = session_ids(client, vendor_session_id);
  if (!ids) return std::unexpected(ids.error());
  const auto dir = sessions_dir();
  // The lock is taken before the read so that the read, the change and the write below all happen
  // under it.
  auto lock = lock_session_joins(dir);
  if (!lock) return std::unexpected(lock.error());
  // A missing or unreadable record counts as empty, so the channel is not found and the result is
  // false rather than an error.
  SessionJoins joins = read_session_joins(dir, ids->client, ids->session_id).value_or(SessionJoins{});
  auto it = joins.channels.find(std::string(channel_id));
  if (it == joins.channels.end()) return false;
  // An existing left_at is kept and nothing is written, so a repeated leave keeps the first time
  // and still reports a record (true).
  if (it->second.left_at) return true;
  it->second.left_at = left_at;
  if (auto written = write_session_joins(dir, ids->client, ids->session_id, joins); !written)
    return std::unexpected(written.error());
  return true;
}

// The owned sessions the argument names, in list order.
std::vector<OwnedSession> matching_sessions(std::vector<OwnedSession> sessions,
                                            const session_cmd::Unlink& c) {
  // A session matches on either its server id or its client session id, and --source narrows by
  // client; two clients holding the same session id "abc" both match when --source is absent.
  std::vector<OwnedSession> matches;
  for (OwnedSession& s : sessions)
    if ((s.id == c.session || s.vendor_session_id == c.session) && (!c.source || s.client == *c.source))
      matches.push_back(std::move(s));
  return matches;
}

}  // namespace

Status cmd_leave(const cmd::Leave& command, const OptIdentity& identity) {
  // The name is checked before any network call, so a bad name fails without signing in.
  auto name = validate_channel_name(command.channel);
  if (!name) return std::unexpected(name.error());
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());
  auto target = find_target_channel(*client, command.workspace, *name);
  if (!target) return std::unexpected(target.error());
  auto server_id = find_session(*client, session->session_id, session->client, client->user_id());
  if (!server_id) return std::unexpected(server_id.error());
  // The lookup succeeded but found no server session for this user, so there is no link to close.
  if (!*server_id)
    return std::unexpected(
        CommandError::usage("Session " + session->session_id + " (" + session->client +
                            ") has never joined a Korvel channel; there is nothing to leave."));
  // The first state-changing step; everything after it runs in finish_leave, which cannot fail.
  auto left = leave_channel(*client, **server_id, target->channel.id);
  if (!left) return std::unexpected(left.error());
  finish_leave(session->client, session->session_id, target->channel.name, target->workspace.name, *left,
               command.json);
  return {};
}

Status cmd_session_unlink(const session_cmd::Unlink& command) {
  auto name = validate_channel_name(command.channel);
  if (!name) return std::unexpected(name.error());
  auto client = signed_in_client();
  if (!client) return std::unexpected(client.error());
  auto sessions = list_owned_sessions(*client, client->user_id());
  if (!sessions) return std::unexpected(sessions.error());
  std::vector<OwnedSession> matches = matching_sessions(std::move(*sessions), command);
  if (matches.empty())
    return std::unexpected(CommandError::usage("No session of yours matches " + quote_text(command.session) +
                                               (command.source ? " for " + *command.source : std::string()) +
                                               ". `korvel session list` shows them."));
  // With several matches, each is listed as client plus session id so the user can pick one with
  // --source.
  if (matches.size() > 1) {
    std::string listed;
    for (const OwnedSession& s : matches)
      listed +=
          (listed.empty() ? "" : ", ") + display_text(s.client) + " " + display_text(s.vendor_session_id);
    return std::unexpected(CommandError::usage(quote_text(command.session) + " matches " +
                                               std::to_string(matches.size()) + " of your sessions (" +
                                               listed + "); add --source <client> to say which."));
  }
  const OwnedSession& match = matches.front();
  // The channel is resolved only after exactly one session is chosen, so an ambiguous argument
  // never costs that lookup.
  auto target = find_target_channel(*client, command.workspace, *name);
  if (!target) return std::unexpected(target.error());
  auto left = leave_channel(*client, match.id, target->channel.id);
  if (!left) return std::unexpected(left.error());
  finish_leave(match.client, match.vendor_session_id, target->channel.name, target->workspace.name, *left,
               command.json);
  return {};
}

void finish_leave(std::string_view client, std::string_view vendor_session_id, std::string_view channel_name,
                  std::string_view workspace_name, const ChannelLeave& result, bool json) {
  // One left_at text feeds both the local record and the report, so they show the same time.
  const std::string left_at = utc_text_or_as_received(result.left_at);
  auto marked = mark_join_left(client, vendor_session_id, result.channel_id, left_at);
  // A failure here only warns. The JSON field local_join_record_updated then reads false, as it
  // also does when this machine had no record of the channel.
  if (!marked)
    print_warning("left, but the local join record could not be updated: " +
                  display_text(marked.error().text()));
  // The hook-sync membership change is skipped without any message when session_ids fails.
  if (auto ids = session_ids(client, vendor_session_id))
    record_membership_change(ids->client, ids->session_id, now_unix());

  // session unlink names a session as the server lists it.
  const std::string session = display_text(vendor_session_id);
  const std::string client_word = display_text(client);
  const std::string channel = display_text(channel_name);
  const std::string workspace = display_text(workspace_name);
  // An already_left result reports the server's earlier leave time; a fresh leave adds the
  // reminder that past shares stay and that `korvel join` resumes sharing.
  std::string text =
      result.already_left
          ? "Session " + session + " (" + client_word + ") had already left #" + channel + " in '" +
                workspace + "' (at " + display_text(left_at) + ")."
          : "Left #" + channel + " in '" + workspace + "' (session " + session + ", " + client_word +
                ", at " + display_text(left_at) +
                ").\n  This session no longer shares to it. What was already shared stays in the channel, attributed to you.\n  `korvel join " +
                channel + "` resumes sharing.";
  print_json_or_text(json, text,
                     Json{{"already_left", result.already_left},
                          {"channel", {{"id", result.channel_id}, {"name", channel_name}}},
                          {"client", client},
                          {"left_at", left_at},
                          {"local_join_record_updated", marked.value_or(false)},
                          {"session_id", result.session_id},
                          {"vendor_session_id", vendor_session_id},
                          {"workspace", workspace_name}});
}

}  // namespace korvel
