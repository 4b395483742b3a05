/*
 * Builds the `korvel status` report. cmd_status signs in, resolves the invoking session, maps it
 * to the server's session id and selects that session's open links. It pairs each link with what
 * this machine holds for the channel, giving one text block and one JSON element per link, then
 * adds the publication line and any cooldown in force. When sign-in or the select fails,
 * fail_unavailable prints a shorter report built only from local trigger and join records, then
 * returns the error.
 */
#include "session/status.hpp"

#include <vector>

#include "backend/api.hpp"
#include "backend/cooldown.hpp"
#include "backend/selects.hpp"
#include "facts/session_joins.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "session/background.hpp"
#include "session/publication.hpp"
#include "session/rows.hpp"
#include "session/trigger_state.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

constexpr std::string_view kSignedOut = "Not logged in. Run `korvel login` first.";

// A time of zero or less is treated as absent, so format_age is given nullopt for it.
std::string age(double then, double now) {
  return format_age(then > 0 ? std::optional(then) : std::nullopt, now);
}

// "{class}[/{code}] {age}".
std::string error_desc(const LastError& e, double now) {
  // For example, class "http" with code "503" gives "http/503 " followed by the age; without a
  // code, the slash part is left out.
  return display_text(e.cls) + (e.code ? "/" + display_text(*e.code) : "") + " " + age(e.at_unix, now);
}

// The session's open links; none when the server knows no such session.
Result<std::vector<StatusLink>> fetch_status_links(ApiClient& client, const SessionIdentity& session) {
  // First request: an empty server id means the server does not know the session, which gives an
  // empty list rather than an error. Second request: that id's links that have not been unlinked,
  // newest first.
  auto server_id = find_session(client, session.session_id, session.client, client.user_id());
  if (!server_id) return std::unexpected(server_id.error());
  std::vector<StatusLink> links;
  if (!*server_id) return links;
  auto rows = select_rows(client, "session_channel_links",
                          {{"select",
                            "linked_at,channels(id,name,workspace_id,archived_at,deleting_at,"
                            "workspaces(frozen_at,deleting_at))"},
                           {"session_id", "eq." + **server_id},
                           {"unlinked_at", "is.null"},
                           {"order", "linked_at.desc"}});
  if (!rows) return std::unexpected(rows.error());
  for (const Json& row : *rows) links.push_back(read_status_link(row));
  return links;
}

std::string channel_block(const StatusLink& link, const ChannelLocalState& local, double now) {
  const std::string state = state_of(link);
  // A state other than "active" (deleting, archived or frozen) adds ", <state>: download-only"
  // inside the parentheses; backlog_text adds nothing when no objects are staged.
  return "  #" + display_text(link.name) + "  (linked " + display_text(link.linked_at) + ", synced " +
         format_age(local.synced_at_unix, now) + (state == "active" ? "" : ", " + state + ": download-only") +
         ")\n    mirror: " + display_text(local.mirror) + "\n    " + status_health_line(local.health, now) +
         backlog_text(local.backlog, now);
}

// The shorter report when the links could not be read, from local records.
void report_links_unavailable(const SessionIdentity& session, bool json, const CommandError& error) {
  const double now = now_unix();
  TriggerState trigger = peek_trigger_state(session.client, session.session_id);
  // joined becomes true if any locally recorded channel join has no left_at; an unreadable joins
  // record counts as no joins.
  bool joined = false;
  for (const auto& [id, record] :
       read_session_joins(session.client, session.session_id).value_or(SessionJoins{}).channels)
    joined = joined || !record.left_at;
  const PublicationInput in{trigger, publication_word(trigger, joined), read_cooldown(), now};
  const std::string line = joined ? publication_line(in) : "  no channel joined from this machine";
  // Unlike the full report, channels is null here, while an empty array would mean the links were
  // read and there are none.
  print_json_or_text(json,
                     "Session " + session.session_id + " (" + session.client +
                         "): channel links unavailable (" + display_text(error.text()) + ").\n" + line,
                     Json{{"channels", nullptr},
                          {"client", session.client},
                          {"error", error.text()},
                          {"publication", publication_json(in, session.session_file)},
                          {"transcript_path", session.session_file.string()},
                          {"vendor_session_id", session.session_id}});
}

// The links-unavailable report when identity options were given, then the error.
Status fail_unavailable(const OptIdentity& identity, bool json, CommandError error) {
  // Without identity options there is no session to describe, so only the error is returned.
  if (identity) report_links_unavailable(*identity, json, error);
  return std::unexpected(std::move(error));
}

}  // namespace

std::string status_health_line(const std::optional<ChannelHealth>& health, double now) {
  // A record whose last attempt is not positive reads the same as no record.
  if (!health || health->last_attempt_unix <= 0) return "health: never synced on this machine";
  const ChannelHealth& h = *health;
  const std::string complete = std::to_string(h.sessions_complete) + " of " +
                               std::to_string(h.sessions_complete + h.sessions_incomplete) +
                               " sessions complete";
  const std::string clean = h.last_clean_unix > 0 ? "last clean sync " + age(h.last_clean_unix, now)
                                                  : std::string("never synced clean");
  const bool person = h.last_error && needs_person(*h.last_error);
  // The line is "ok" unless there are three or more consecutive failures, parked objects, sessions
  // still arriving, or a last error that needs_person. For example, 2 complete, none incomplete, 1
  // failure and no parked objects gives "health: ok (2 of 2 sessions complete; …)".
  if (!(h.consecutive_failures >= 3 || h.parked > 0 || h.sessions_incomplete > 0 || person))
    return "health: ok (" + complete + "; " + clean + ")";

  std::vector<std::string> parts;
  if (h.last_error) {
    const LastError& e = *h.last_error;
    // At most one error part is added, in this priority: access refused, then a failure needing a
    // person, then a streak of three or more. A last error that matches none of these adds no
    // part.
    if (e.cls == "denied" || e.cls == "not_logged_in")
      parts.push_back("BLOCKED: access refused (" + error_desc(e, now) + "); log in or restore access");
    else if (person)
      parts.push_back("permanent failure (" + error_desc(e, now) + ")");
    else if (h.consecutive_failures >= 3)
      parts.push_back("FAILING: " + std::to_string(h.consecutive_failures) +
                      " consecutive failed attempts, last " + error_desc(e, now));
  }
  parts.push_back(h.sessions_incomplete > 0
                      ? complete + ", " + std::to_string(h.sessions_incomplete) + " still arriving"
                      : complete);
  if (h.parked > 0) parts.push_back(std::to_string(h.parked) + " object(s) parked");
  parts.push_back(clean);
  std::string line = "health: ";
  // For example, 4 consecutive failures and 1 of 3 complete give "FAILING: 4 …; 1 of 3 sessions
  // complete, 2 still arriving; <clean part>".
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  return line;
}

std::string backlog_text(const StagingBacklog& b, double now) {
  if (b.objects == 0) return "";
  std::string text = "\n    backlog: " + std::to_string(b.objects) + " object" + (b.objects == 1 ? "" : "s") +
                     " (oldest " + age(b.oldest_unix, now) + ")";
  if (b.next_retry_unix > now)
    text += "; next retry in " + std::to_string(ceil_secs(b.next_retry_unix - now)) + "s, on its own";
  if (b.parked > 0)
    text += "; " + std::to_string(b.parked) +
            " parked: a person must act (a hook, `korvel sync` or a login retries them)";
  return text;
}

Status cmd_status(const cmd::Status& command, const OptIdentity& identity) {
  // A reset in progress is reported as signed out before any client is built.
  if (reset_in_progress())
    return fail_unavailable(identity, command.json, CommandError::not_logged_in(std::string(kSignedOut)));
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return fail_unavailable(identity, command.json, std::move(client.error()));
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());
  auto links = fetch_status_links(*client, *session);
  if (!links) return fail_unavailable(identity, command.json, std::move(links.error()));

  const double now = now_unix();
  const TriggerState trigger = peek_trigger_state(session->client, session->session_id);
  // The session counts as joined exactly when the server returned at least one open link.
  const PublicationInput in{trigger, publication_word(trigger, !links->empty()), read_cooldown(), now};
  const std::optional<Cooldown> cooldown = cooldown_in_force(in.cooldown, now);

  Json channels = Json::array();
  std::string blocks;
  for (const StatusLink& link : *links) {
    // Local state is read once per link, so the JSON element and the text block describe the same
    // reading.
    const ChannelLocalState local = read_channel_local_state(link.channel_id);
    channels.push_back(status_json(link, local, now));
    blocks += (blocks.empty() ? "" : "\n") + channel_block(link, local, now);
  }
  std::string text;
  // With no links, the text leaves out the publication and cooldown lines; the JSON still carries
  // both.
  if (links->empty()) {
    text = "Session " + session->session_id + " (" + session->client + ") has not joined any channel yet.";
  } else {
    text = "Session " + session->session_id + " (" + session->client + ") is in:\n" + blocks + "\n" +
           publication_line(in);
    if (cooldown)
      text += "\n  service cooldown: until " + format_utc(cooldown->until_unix) + " (" +
              display_text(cooldown->source) + ", HTTP " + std::to_string(cooldown->status) +
              "); nothing is attempted before then, the background sync resumes on its own";
  }
  print_json_or_text(command.json, text,
                     Json{{"channels", std::move(channels)},
                          {"client", session->client},
                          {"cooldown", cooldown ? cooldown_json(*cooldown) : Json(nullptr)},
                          {"publication", publication_json(in, session->session_file)},
                          {"transcript_path", session->session_file.string()},
                          {"vendor_session_id", session->session_id}});
  return {};
}

}  // namespace korvel
