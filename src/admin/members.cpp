/*
 * Implements `workspace members` and `workspace storage`. Members opens the workspace, calls the
 * members RPC, and turns each element into a MemberRow, then into a text line and a JSON object.
 * Storage fetches the store report, and in text mode storage_report_text summarises it: counts
 * over the sessions, then one session_line each, built from link_text for every link. The helpers
 * read the report leniently and show missing texts as "?".
 */
#include "admin/members.hpp"

#include <cstdint>
#include <vector>

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "backend/rows.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// A count the report states: a non-negative JSON integer, else absent.
std::optional<std::uint64_t> stated_count(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  return v ? json::as_integer<std::uint64_t>(*v) : std::nullopt;
}

// Present and not null.
bool stated(const Json& object, std::string_view key) {
  // A member that is present but null counts as not stated; generation and terminal_channel_id
  // rely on this.
  const Json* v = json::find(object, key);
  return v && !v->is_null();
}

// A text of the report as shown: "?" when missing or not a text.
std::string shown_or_unknown(const Json& object, std::string_view key) {
  return display_text(json::get_string(object, key, "?"));
}

bool following_link(const Json& link) {
  // A link counts as followed only while it is also active.
  return json::get_bool(link, "active") && json::get_bool(link, "following");
}

std::string link_text(const Json& link) {
  std::string text = "#" + shown_or_unknown(link, "channel") + ": ";
  // "left, " marks an inactive link, and "following" still wins after it. For example, active
  // false, following false, view_generation 3 gives "#x: left, pinned at generation 3, " followed
  // by the formatted view_size.
  if (!json::get_bool(link, "active")) text += "left, ";
  if (json::get_bool(link, "following")) return text + "following";
  if (auto generation = stated_count(link, "view_generation"))
    return text + "pinned at generation " + std::to_string(*generation) + ", " +
           format_bytes(json::get_count(link, "view_size"));
  return text + "pinned at nothing";
}

std::string session_line(const Json& session, std::string_view caller_id) {
  std::string line =
      "  " + shown_or_unknown(session, "client") + " " + shown_or_unknown(session, "vendor_session_id");
  const Json* owner = json::find(session, "owner_user_id");
  // "(mine)" is added only when owner_user_id is a text equal to the caller's id.
  if (owner && owner->is_string() && owner->get_ref<const std::string&>() == caller_id) line += " (mine)";
  line += ": ";
  // Without a stated generation the session has no revision in the store.
  if (auto generation = stated_count(session, "generation"))
    line += "generation " + std::to_string(*generation) + ", " +
            format_bytes(json::get_count(session, "total_size"));
  else
    line += "not in the store";
  if (stated(session, "terminal_channel_id")) line += "; a purge is taking its cohort";
  line += "; ";
  // Joins the link texts with "; ", with no separator before the first.
  bool first = true;
  for (const Json& link : json::get_array(session, "links")) {
    if (!first) line += "; ";
    line += link_text(link);
    first = false;
  }
  return line;
}

}  // namespace

// An email or display name that is empty counts as absent, so member_line falls back to the next
// label.
MemberRow read_member(const Json& element) {
  return {json::get_string(element, "user_id"), json::get_nonempty_string(element, "email"),
          json::get_nonempty_string(element, "display_name"), json::get_string(element, "joined_at"),
          json::get_bool(element, "owner")};
}

std::string member_line(const MemberRow& member, std::string_view caller_id) {
  // The label is the email, else the display name, else the user id.
  const std::string& label = member.email          ? *member.email
                             : member.display_name ? *member.display_name
                                                   : member.user_id;
  std::string line = display_text(label);
  if (member.owner) line += " (owner)";
  // An empty caller id never marks anyone "(you)".
  if (!caller_id.empty() && member.user_id == caller_id) line += " (you)";
  return line + "  joined " + display_text(utc_text_or_as_received(member.joined_at));
}

std::string storage_report_text(const Json& report, std::string_view workspace_name,
                                std::string_view caller_id) {
  const Json& sessions = json::get_array(report, "sessions");
  std::uint64_t with_revision = 0, unpublished = 0, only_pinned = 0;
  for (const Json& session : sessions) {
    // The counts skip entries that are not objects, but the per-session lines below still include
    // them, and sessions.size() counts them.
    if (!session.is_object()) continue;
    // A session with a revision counts only there and is not examined for unpublished links.
    if (stated(session, "generation")) {
      ++with_revision;
      continue;
    }
    const Json& links = json::get_array(session, "links");
    bool active = false, followed = false;
    for (const Json& link : links) {
      active = active || json::get_bool(link, "active");
      followed = followed || following_link(link);
    }
    // A session without any active link counts as neither unpublished nor only pinned. For
    // example, no generation with links [active and not following, inactive and following] sets
    // active true and followed false, so both unpublished and only_pinned rise by one.
    if (!active) continue;
    ++unpublished;
    if (!followed) ++only_pinned;
  }
  std::string text =
      "Workspace '" + display_text(workspace_name) + "': store " +
      display_text(json::get_string(report, "store_bucket_id")) + " holds " +
      std::to_string(json::get_count(report, "store_objects")) + " object(s), " +
      format_bytes(json::get_count(report, "store_bytes")) + "; " + std::to_string(with_revision) + " of " +
      std::to_string(sessions.size()) + " linked session(s) have a revision in the store; " +
      std::to_string(unpublished) +
      " session(s) with an active link are not in the store yet (publication requires a writable workspace and a valid local source); " +
      std::to_string(only_pinned) +
      " session(s) have only pinned active links: restore an active destination (unarchive the channel if archived) before syncing. " +
      std::to_string(json::get_count(report, "legacy_objects")) + " object(s) (" +
      format_bytes(json::get_count(report, "legacy_bytes")) +
      ") of an older release remain in the channels' own buckets.";
  for (const Json& session : sessions) text += "\n" + session_line(session, caller_id);
  return text;
}

Status cmd_workspace_members(const workspace_cmd::Members& command) {
  auto at = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!at) return std::unexpected(at.error());
  const WorkspaceRow& workspace = at->workspace;
  const std::string caller = at->client.user_id();
  auto answer = call_rpc(at->client, "korvel_workspace_members", Json{{"p_workspace_id", workspace.id}});
  if (!answer) return std::unexpected(answer.error());

  std::vector<std::string> lines;
  Json members = Json::array();
  // A non-array answer lists no members but still prints the header.
  if (answer->is_array()) {
    for (const Json& element : *answer) {
      MemberRow m = read_member(element);
      lines.push_back(member_line(m, caller));
      members.push_back(Json{{"display_name", json::text_or_null(m.display_name)},
                             {"email", json::text_or_null(m.email)},
                             {"joined_at", m.joined_at},
                             {"owner", m.owner},
                             {"user_id", m.user_id},
                             {"you", !caller.empty() && m.user_id == caller}});
    }
  }
  std::string text =
      "Members of '" + display_text(workspace.name) + "' (" + display_text(workspace.id) + "):\n  ";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n  " : "") + lines[i];
  print_json_or_text(command.json, text,
                     Json{{"members", std::move(members)}, {"workspace", workspace_json(workspace)}});
  return {};
}

Status cmd_workspace_storage(const workspace_cmd::Storage& command) {
  auto at = open_workspace(command.workspace, UnknownWorkspace::NotMember);
  if (!at) return std::unexpected(at.error());
  auto report = store_report(at->client, at->workspace.id);
  if (!report) return std::unexpected(report.error());
  // The summary is built only for text output; JSON prints the report exactly as received.
  const std::string text =
      command.json ? std::string() : storage_report_text(*report, at->workspace.name, at->client.user_id());
  print_json_or_text(command.json, text, *report);
  return {};
}

}  // namespace korvel
