/*
 * Wraps backend functions as RPC calls whose answers are reduced to their first row and, for typed
 * results, handed to a row reader; resolve_workspace chooses the workspace a command acts on from
 * the caller's listed workspaces. An error from the call passes through unchanged, so readers only
 * ever see a successful answer's first row, which is null when the function returned an empty
 * array.
 */
#include "backend/operations.hpp"

#include "backend/selects.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// One call of a backend function, answered by its first row.
Result<Json> call_first_row(ApiClient& client, std::string_view name, const Json& params) {
  auto answer = call_rpc(client, name, params);
  if (!answer) return std::unexpected(answer.error());
  return first_row(*answer);
}

// Every workspace-scoped function takes the id under this one parameter name.
Json workspace_param(std::string_view workspace_id) { return Json{{"p_workspace_id", workspace_id}}; }

// The wrapper's success type is whatever read yields for a row, so each typed wrapper is one call
// plus its reader.
template <typename F>
auto read_first_row(ApiClient& client, std::string_view name, const Json& params, F read)
    -> Result<decltype(read(Json()))> {
  auto row = call_first_row(client, name, params);
  if (!row) return std::unexpected(row.error());
  return read(*row);
}

}  // namespace

Json first_row(const Json& value) {
  // An empty array becomes null, so readers receive null rather than an error; a non-array answer
  // passes through as is.
  if (value.is_array()) return value.empty() ? Json(nullptr) : value.front();
  return value;
}

Result<Json> store_report(ApiClient& client, std::string_view workspace_id) {
  return call_first_row(client, "korvel_store_report", workspace_param(workspace_id));
}

Result<Json> freeze_workspace(ApiClient& client, std::string_view workspace_id) {
  return call_first_row(client, "korvel_freeze_workspace", workspace_param(workspace_id));
}

Result<ChannelLeave> leave_channel(ApiClient& client, std::string_view session_id,
                                   std::string_view channel_id) {
  return read_first_row(client, "korvel_leave_channel",
                        Json{{"p_channel_id", channel_id}, {"p_session_id", session_id}}, read_channel_leave);
}

Result<PurgeOutcome> purge_channel(ApiClient& client, std::string_view channel_id) {
  return read_first_row(client, "korvel_purge_channel", Json{{"p_channel_id", channel_id}},
                        read_purge_outcome);
}

Result<ChannelDeletion> delete_channel(ApiClient& client, std::string_view channel_id,
                                       std::string_view expected_name, DeletionScope scope, DeletionRun run) {
  // The enums become booleans: DryRun sets p_dry_run and WorkspacePurge sets p_workspace_purge.
  Json params{{"p_channel_id", channel_id},
              {"p_dry_run", run == DeletionRun::DryRun},
              {"p_expected_name", expected_name},
              {"p_workspace_purge", scope == DeletionScope::WorkspacePurge}};
  return read_first_row(client, "korvel_delete_channel", params, read_channel_deletion);
}

Result<PurgeOutcome> purge_workspace(ApiClient& client, std::string_view workspace_id) {
  return read_first_row(client, "korvel_purge_workspace", workspace_param(workspace_id), read_purge_outcome);
}

Result<RemainingKeys> store_remaining(ApiClient& client, std::string_view workspace_id) {
  return read_first_row(client, "korvel_store_remaining", workspace_param(workspace_id), read_remaining_keys);
}

Result<WorkspaceDeletion> delete_workspace(ApiClient& client, std::string_view workspace_id) {
  return read_first_row(client, "korvel_delete_workspace", workspace_param(workspace_id),
                        read_workspace_deletion);
}

Result<WorkspaceRow> redeem_invitation(ApiClient& client, std::string_view token) {
  auto row = call_first_row(client, "korvel_redeem_invitation", Json{{"p_token", token}});
  if (!row) return std::unexpected(row.error());
  // Only a non-empty workspace_id counts as success; the name is taken as get_string returns it.
  auto id = json::get_nonempty_string(*row, "workspace_id");
  if (!id) return std::unexpected(CommandError::api("Invitation redemption returned no workspace."));
  WorkspaceRow workspace;
  workspace.id = std::move(*id);
  workspace.name = json::get_string(*row, "workspace_name");
  return workspace;
}

Result<WorkspaceRow> resolve_workspace(ApiClient& client, const std::optional<std::string>& workspace_arg,
                                       const std::optional<DefaultWorkspace>& configured_default,
                                       UnknownWorkspace unknown) {
  // The list is fetched on every path, so a failing list fails the resolution even when -w is
  // given.
  auto rows = list_workspaces(client);
  if (!rows) return std::unexpected(rows.error());
  if (workspace_arg) {
    std::vector<const WorkspaceRow*> matches;
    for (const auto& w : *rows)
      if (w.id == *workspace_arg || w.name == *workspace_arg) matches.push_back(&w);
    if (matches.size() == 1) return *matches.front();
    if (matches.empty())
      return std::unexpected(
          CommandError::usage(unknown == UnknownWorkspace::NotMember
                                  ? "You are not a member of a workspace named '" + *workspace_arg + "'."
                                  : "No workspace named or identified " + quote_text(*workspace_arg) +
                                        " among yours (`korvel workspace list`)."));
    std::string listed;
    // Builds "id (name), id (name)" for the refusal, each part passed through display_text.
    for (const WorkspaceRow* w : matches)
      listed += (listed.empty() ? "" : ", ") + display_text(w->id) + " (" + display_text(w->name) + ")";
    return std::unexpected(CommandError::usage(quote_text(*workspace_arg) + " names " +
                                               std::to_string(matches.size()) +
                                               " of your workspaces; use the id: " + listed));
  }
  // Without -w, no workspaces is a refusal, exactly one is chosen even when the configured default
  // differs, and among several the default counts only if its id is still among them.
  if (rows->empty())
    return std::unexpected(
        CommandError::usage("You have no workspaces yet. Run `korvel workspace create <name>`."));
  if (rows->size() == 1) return rows->front();
  if (configured_default)
    for (const auto& w : *rows)
      if (w.id == configured_default->id) return w;
  // No usable default among several: the refusal lists every workspace's name.
  std::string names;
  for (const auto& w : *rows) {
    if (!names.empty()) names += ", ";
    names += display_text(w.name);
  }
  return std::unexpected(CommandError::usage(
      "You belong to multiple workspaces (" + names +
      "). Choose one with `-w <name>` or set a default with `korvel workspace use <name>`."));
}

}  // namespace korvel
