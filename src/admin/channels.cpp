/*
 * Implements the channel commands that change only backend state. Create and intent check the name
 * and intent before opening the workspace, then call an RPC with the same three parameters.
 * Archive and unarchive find the channel by its checked name and call an RPC by id. List reads the
 * workspace's channels, hides archived ones unless asked, and marks those the given session has an
 * open link to. Each prints text or JSON through print_json_or_text and returns the first error it
 * meets.
 */
#include "admin/channels.hpp"

#include <set>
#include <vector>

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "backend/rows.hpp"
#include "backend/selects.hpp"
#include "foundation/names.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "util/display.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// Counted in UTF-8 characters after trimming, not in bytes.
constexpr std::size_t kMaxIntentChars = 500;

// What create and intent share: the checked name and intent, then the
// workspace, so a malformed command needs no sign-in and sends nothing.
struct NameIntent {
  std::string name;
  std::string intent;
  InWorkspace at;
};

// Checks the name, then the intent, then opens the workspace, returning the first failure: a
// command with both a bad name and a bad intent reports the name.
Result<NameIntent> name_intent(std::string_view name_typed, std::string_view intent_typed,
                               const std::optional<std::string>& workspace_arg) {
  auto name = validate_channel_name(name_typed);
  if (!name) return std::unexpected(name.error());
  auto intent = check_channel_intent(intent_typed);
  if (!intent) return std::unexpected(intent.error());
  auto at = open_workspace(workspace_arg, UnknownWorkspace::NotMember);
  if (!at) return std::unexpected(at.error());
  return NameIntent{std::move(*name), std::move(*intent), std::move(*at)};
}

Json intent_params(const NameIntent& n) {
  // Create and intent send this same parameter object; p_name is the validated name and p_intent
  // the trimmed intent.
  return Json{{"p_workspace_id", n.at.workspace.id}, {"p_name", n.name}, {"p_intent", n.intent}};
}

// The JSON answer of create and intent.
Json intent_json(const WorkspaceRow& w, std::string_view id, std::string_view name, std::string_view intent) {
  return Json{{"channel", {{"id", id}, {"intent", intent}, {"name", name}}},
              {"workspace", workspace_json(w)}};
}

// " in '<workspace>'" as the texts show it.
std::string in_workspace(const WorkspaceRow& w) { return " in '" + display_text(w.name) + "'"; }

// deleting_at is tested first, so a channel with both timestamps reads as deleting, not archived.
std::string_view state_of(const ChannelRow& c) {
  if (c.deleting_at) return "deleting";
  if (c.archived_at) return "archived";
  return "active";
}

// The ids of the channels the identified session has an open link to;
// empty when the backend knows no such session.
Result<std::set<std::string>> joined_channels(ApiClient& client, const SessionIdentity& identity) {
  std::set<std::string> joined;
  // Looks the session up by its id, client and the signed-in user; a found session yields the
  // backend's session id, which the link query filters on.
  auto session = find_session(client, identity.session_id, identity.client, client.user_id());
  if (!session) return std::unexpected(session.error());
  if (!*session) return joined;
  auto links =
      select_rows(client, "session_channel_links",
                  {{"select", "channel_id"}, {"session_id", "eq." + **session}, {"unlinked_at", "is.null"}});
  if (!links) return std::unexpected(links.error());
  for (const Json& link : *links) joined.insert(json::get_string(link, "channel_id"));
  return joined;
}

// What archive and unarchive share: the checked name, the workspace and
// the channel found by name.
struct NamedChannel {
  InWorkspace at;
  ChannelRow channel;
};

Result<NamedChannel> find_named_channel(const channel_cmd::NamedChannel& command) {
  auto name = validate_channel_name(command.name);
  if (!name) return std::unexpected(name.error());
  auto at = open_workspace(command.workspace, UnknownWorkspace::NotMember);
  if (!at) return std::unexpected(at.error());
  auto channel = find_channel(at->client, at->workspace.id, *name);
  if (!channel) return std::unexpected(channel.error());
  // The lookup is by the checked name, so that is the name shown.
  channel->name = std::move(*name);
  return NamedChannel{std::move(*at), std::move(*channel)};
}

Json named_channel_json(const NamedChannel& found) {
  return Json{{"id", found.channel.id}, {"name", found.channel.name}};
}

// The new channel's id in an answer of korvel_create_channel: a bare
// string, else the first row's non-empty channel_id, else its string id.
std::optional<std::string> created_channel_id(const Json& answer) {
  // For example, a first row with an empty channel_id and id "c7" yields "c7"; an empty string or
  // a row with neither gives nullopt, which create reports as an API error.
  std::string id;
  if (answer.is_string()) {
    id = answer.get<std::string>();
  } else {
    Json row = first_row(answer);
    id = json::get_string(row, "channel_id");
    if (id.empty()) id = json::get_string(row, "id");
  }
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

Result<std::string> check_channel_intent(std::string_view text) {
  // Trimming comes before both checks, so an intent of only white space counts as empty and
  // surrounding white space does not count toward the limit; the trimmed text is what gets sent.
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty())
    return std::unexpected(CommandError::usage(
        "An intent is required: one or two sentences, in your own words, on what this channel is for — e.g. --intent \"Voicebot delivery: decisions, blockers, and what changed.\""));
  std::size_t chars = utf8::char_count(trimmed);
  // A 501-character intent is refused, and the message names both 501 and the limit.
  if (chars > kMaxIntentChars)
    return std::unexpected(CommandError::usage("The intent is " + std::to_string(chars) +
                                               " characters; keep it to " + std::to_string(kMaxIntentChars) +
                                               " or fewer."));
  return std::string(trimmed);
}

Status cmd_channel_create(const channel_cmd::Create& command) {
  auto named = name_intent(command.name, command.intent, command.workspace);
  if (!named) return std::unexpected(named.error());
  auto& [name, intent, at] = *named;
  auto answer = call_rpc(at.client, "korvel_create_channel", intent_params(*named));
  if (!answer) return std::unexpected(answer.error());
  auto id = created_channel_id(*answer);
  if (!id) return std::unexpected(CommandError::api("Channel creation returned no id."));
  print_json_or_text(command.json,
                     "Created #" + name + in_workspace(at.workspace) + ".\n  intent: " + display_text(intent),
                     intent_json(at.workspace, *id, name, intent));
  return {};
}

Status cmd_channel_intent(const channel_cmd::Intent& command) {
  auto named = name_intent(command.name, command.text, command.workspace);
  if (!named) return std::unexpected(named.error());
  auto& [name, intent, at] = *named;
  // The channel must already exist: a missing one stops here before the RPC. Its row supplies the
  // id and stored name shown in the answer.
  auto channel = find_channel(at.client, at.workspace.id, name);
  if (!channel) return std::unexpected(channel.error());
  // The answer carries nothing the command needs: success is enough.
  auto answer = call_rpc(at.client, "korvel_set_channel_intent", intent_params(*named));
  if (!answer) return std::unexpected(answer.error());
  print_json_or_text(command.json,
                     "Set the intent of #" + display_text(channel->name) + in_workspace(at.workspace) +
                         ".\n  intent: " + display_text(intent) +
                         "\n(Mirrors pick it up at their next sync.)",
                     intent_json(at.workspace, channel->id, channel->name, intent));
  return {};
}

Status cmd_channel_list(const channel_cmd::List& command, const OptIdentity& identity) {
  auto at = open_workspace(command.workspace, UnknownWorkspace::NotMember);
  if (!at) return std::unexpected(at.error());
  auto rows = list_channels(at->client, at->workspace.id);
  if (!rows) return std::unexpected(rows.error());

  // Only archived channels are hidden without --archived; a channel being deleted is always
  // listed, since state_of calls it deleting even when it is also archived.
  std::vector<ChannelRow> listed;
  std::size_t hidden = 0;
  for (ChannelRow& c : *rows) {
    if (!command.archived && state_of(c) == "archived")
      ++hidden;
    else
      listed.push_back(std::move(c));
  }

  Json out{{"channels", Json::array()},
           {"hidden_archived", hidden},
           {"session", nullptr},
           {"workspace", workspace_json(at->workspace)}};
  const std::string shown_workspace = display_text(at->workspace.name);
  // With nothing to list, the session lookup is skipped and session stays null in the JSON.
  if (listed.empty()) {
    std::string text = hidden > 0
                           ? "No active channels in '" + shown_workspace + "' (" + std::to_string(hidden) +
                                 " archived; `korvel channel list --archived` lists them)."
                           : "No channels in '" + shown_workspace + "' yet.";
    print_json_or_text(command.json, text, out);
    return {};
  }

  std::set<std::string> joined;
  // Without an identity no channel is marked joined and session stays null.
  if (identity) {
    auto found = joined_channels(at->client, *identity);
    if (!found) return std::unexpected(found.error());
    joined = std::move(*found);
    out["session"] = Json{{"client", identity->client}, {"session_id", identity->session_id}};
  }

  std::string text;
  for (const ChannelRow& c : listed) {
    std::string_view state = state_of(c);
    bool is_joined = joined.contains(c.id);
    if (!text.empty()) text += '\n';
    text += "#" + display_text(c.name);
    // Active channels get no state suffix; only deleting or archived are shown.
    if (state != "active") text += " (" + std::string(state) + ")";
    if (is_joined) text += " (joined)";
    if (c.intent) text += "  — " + display_text(*c.intent);
    out["channels"].push_back(Json{{"bucket_id", c.bucket_id},
                                   {"created_at", c.created_at},
                                   {"id", c.id},
                                   {"intent", c.intent ? Json(*c.intent) : Json(nullptr)},
                                   {"joined", is_joined},
                                   {"name", c.name},
                                   {"state", state}});
  }
  // The note about hidden channels comes after the list, and only when some were hidden.
  if (hidden > 0)
    text += "\n  (" + std::to_string(hidden) +
            " archived channel(s) not listed; `korvel channel list --archived` shows them)";
  print_json_or_text(command.json, text, out);
  return {};
}

Status cmd_channel_archive(const channel_cmd::Archive& command) {
  auto found = find_named_channel(command);
  if (!found) return std::unexpected(found.error());
  auto answer =
      call_rpc(found->at.client, "korvel_archive_channel", Json{{"p_channel_id", found->channel.id}});
  if (!answer) return std::unexpected(answer.error());
  Json row = first_row(*answer);
  bool already = json::get_bool(row, "already_archived");
  // Normalised when it can be, else shown as received; when the channel was already archived, it
  // is the earlier archive time.
  std::string archived_at = utc_text_or_as_received(json::get_string(row, "archived_at"));

  const std::string& name = found->channel.name;
  std::string where = "#" + name + in_workspace(found->at.workspace);
  std::string text =
      already
          ? where + " was already archived (since " + display_text(archived_at) + ")."
          : "Archived " + where + " (at " + display_text(archived_at) +
                ").\n  Read-only from now on: nothing new is shared to it, what is there stays readable, joins are refused, and `korvel channel list --archived` lists it.\n  `korvel channel unarchive " +
                name + "` restores it exactly.";
  print_json_or_text(command.json, text,
                     Json{{"already_archived", already},
                          {"archived_at", archived_at},
                          {"channel", named_channel_json(*found)},
                          {"workspace", workspace_json(found->at.workspace)}});
  return {};
}

Status cmd_channel_unarchive(const channel_cmd::Unarchive& command) {
  auto found = find_named_channel(command);
  if (!found) return std::unexpected(found.error());
  auto answer =
      call_rpc(found->at.client, "korvel_unarchive_channel", Json{{"p_channel_id", found->channel.id}});
  if (!answer) return std::unexpected(answer.error());
  // Unarchive reads only the already_active flag; nothing else of the answer is used.
  bool already = json::get_bool(first_row(*answer), "already_active");
  std::string where = "#" + found->channel.name + in_workspace(found->at.workspace);
  print_json_or_text(command.json,
                     already ? where + " is not archived."
                             : "Restored " + where + ": sharing and joins resume; every link is as it was.",
                     Json{{"already_active", already},
                          {"channel", named_channel_json(*found)},
                          {"workspace", workspace_json(found->at.workspace)}});
  return {};
}

}  // namespace korvel
