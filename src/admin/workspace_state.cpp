/*
 * Runs the freeze, unfreeze and leave commands on one workspace. Each opens the workspace with
 * open_workspace, makes one backend call, and prints text or JSON built from the answered row.
 * Leave then updates this machine's state: it marks the join records of the channels left and
 * clears the default workspace if it was this one.
 */
#include "admin/workspace_state.hpp"

#include <string>
#include <vector>

#include "admin/workspace.hpp"
#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "backend/rows.hpp"
#include "facts/join_baselines.hpp"
#include "foundation/config.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// "'{name}' ({id})" as the freeze texts name the workspace.
std::string named(const WorkspaceRow& w) {
  // Used by the freeze and unfreeze texts; leave builds its own text with the answered name.
  return "'" + display_text(w.name) + "' (" + display_text(w.id) + ")";
}

// The parameter object shared by the unfreeze and leave calls.
Json workspace_param(const WorkspaceRow& w) { return Json{{"p_workspace_id", w.id}}; }

// Marks this machine's open join records of each channel left. The backend
// has already ended the membership, so nothing here fails the command: a
// channel whose walk cannot lock or write is left as it is.
void mark_joins_left(const std::vector<std::string>& channel_ids) {
  // One timestamp is taken for the whole call, so every channel's records get the same left_at.
  const std::string left_at = format_utc(now_unix());
  for (const std::string& channel_id : channel_ids) (void)mark_channel_joins_left(channel_id, left_at);
}

// True when the stored default named the workspace and was cleared.
bool clear_default_if(const WorkspaceRow& workspace) {
  auto configured = read_default_workspace();
  if (!configured || configured->id != workspace.id) return false;
  return clear_default_workspace().value_or(false);
}

}  // namespace

Status cmd_workspace_freeze(const workspace_cmd::Freeze& command) {
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!target) return std::unexpected(target.error());
  auto row = freeze_workspace(target->client, target->workspace.id);
  if (!row) return std::unexpected(row.error());
  // Freezing an already frozen workspace is not an error: the answer says so, and the text reports
  // since when.
  const bool already = json::get_bool(*row, "already_frozen");
  // The answered frozen_at is normalized when it can be and otherwise kept as received. The JSON
  // carries that text, and the printed line carries its display form.
  const std::string frozen_at = utc_text_or_as_received(json::get_string(*row, "frozen_at"));
  const std::string at = display_text(frozen_at);
  std::string text =
      already
          ? named(target->workspace) + " was already frozen (since " + at + ")."
          : "Froze " + named(target->workspace) + " at " + at +
                ".\n  Read-only for everyone until `korvel workspace unfreeze`: no uploads, joins, invitations, channel creation or intent changes; everything stays readable and syncs continue download-only.";
  print_json_or_text(command.json, text,
                     Json{{"already_frozen", already},
                          {"frozen_at", frozen_at},
                          {"workspace", workspace_json(target->workspace)}});
  return {};
}

Status cmd_workspace_unfreeze(const workspace_cmd::Unfreeze& command) {
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!target) return std::unexpected(target.error());
  auto answer = call_rpc(target->client, "korvel_unfreeze_workspace", workspace_param(target->workspace));
  if (!answer) return std::unexpected(answer.error());
  // Unfreezing an active workspace succeeds and only reports that it was not frozen.
  const bool already = json::get_bool(first_row(*answer), "already_active");
  std::string text = already ? named(target->workspace) + " is not frozen."
                             : "Unfroze " + named(target->workspace) +
                                   ": uploads, joins, invitations and channel changes resume.";
  print_json_or_text(command.json, text,
                     Json{{"already_active", already}, {"workspace", workspace_json(target->workspace)}});
  return {};
}

Status cmd_workspace_leave(const workspace_cmd::Leave& command) {
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!target) return std::unexpected(target.error());
  auto answer = call_rpc(target->client, "korvel_leave_workspace", workspace_param(target->workspace));
  if (!answer) return std::unexpected(answer.error());
  // The name printed and put into JSON is the one the leave answer gives, not the name of the
  // locally resolved row.
  const Json row = first_row(*answer);
  const std::string name = json::get_string(row, "name");
  const std::uint64_t links_closed = json::get_count(row, "links_closed");
  const std::uint64_t invitations_revoked = json::get_count(row, "invitations_revoked");
  // The channel ids come from the answer, so only the channels the backend reports are marked left
  // here.
  const std::vector<std::string> channels = json::get_string_list(row, "channels");

  // These local steps run after the backend has removed the membership, and neither can fail the
  // command.
  mark_joins_left(channels);
  const bool default_cleared = clear_default_if(target->workspace);

  std::string text =
      "Left '" + display_text(name) + "' (" + display_text(target->workspace.id) +
      "): your membership is removed and " + std::to_string(links_closed) +
      " link(s) of your sessions closed.\n  What you shared stays in the workspace, attributed to you; copies already on this machine stay too (`korvel mirror forget <channel-id>` removes one).";
  // The invitations line is added only when at least one invitation was revoked; the JSON always
  // carries the count.
  if (invitations_revoked > 0)
    text +=
        "\n  " + std::to_string(invitations_revoked) +
        " invitation(s) you created and nobody had used are revoked: an invitation ends with its inviter's membership.";
  if (default_cleared) text += "\n  It was your default workspace; the default is cleared.";
  print_json_or_text(command.json, text,
                     Json{{"channels", channels},
                          {"default_cleared", default_cleared},
                          {"invitations_revoked", invitations_revoked},
                          {"links_closed", links_closed},
                          {"workspace", {{"id", target->workspace.id}, {"name", name}}}});
  return {};
}

}  // namespace korvel
