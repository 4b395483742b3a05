// Workspace creation, listing and the default workspace, and the lookup
// of the -w/--workspace option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "backend/rows.hpp"
#include "command/commands.hpp"

namespace korvel {

// Creates a workspace (with its #general channel) and prints it.
Status cmd_workspace_create(const workspace_cmd::Create& command);
// Prints the caller's workspaces, marking the one commands act on.
Status cmd_workspace_list(const workspace_cmd::List& command);
// Stores the named workspace as the default, or with --none forgets it.
Status cmd_workspace_use(const workspace_cmd::Use& command);

// resolve_workspace with the configured default, a text that matches none
// refused as naming no workspace "among yours".
Result<WorkspaceRow> resolve_workspace_arg(ApiClient& client, const std::optional<std::string>& text);

// The signed-in client of one command and the workspace it acts in.
struct InWorkspace {
  ApiClient client;
  WorkspaceRow workspace;
};

// Builds the client (NotLoggedIn when signed out), then finds the workspace
// with resolve_workspace and the configured default.
Result<InWorkspace> open_workspace(const std::optional<std::string>& workspace_arg, UnknownWorkspace unknown);

// {"id", "name"}: how JSON outputs name a workspace.
Json workspace_json(const WorkspaceRow& workspace);

}  // namespace korvel
