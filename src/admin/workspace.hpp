// Workspace creation, listing and the default workspace, and the lookup
// of the -w/--workspace option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "command/commands.hpp"

namespace korvel {

// Creates a workspace (with its #general channel) and prints it.
Status cmd_workspace_create(const workspace_cmd::Create& command);
// Prints the caller's workspaces, marking the one commands act on.
Status cmd_workspace_list(const workspace_cmd::List& command);
// Stores the named workspace as the default, or with --none forgets it.
Status cmd_workspace_use(const workspace_cmd::Use& command);

// The caller's workspace named or identified exactly by the text; without
// one, resolve_workspace with the configured default.
Result<WorkspaceRow> resolve_workspace_arg(ApiClient& client, const std::optional<std::string>& text);

// How a command matches its -w text: `Unique` refuses a text that names
// several workspaces (resolve_workspace_arg); `First` takes the first in
// name order (resolve_workspace). Without a text both use the default.
enum class WorkspaceMatch { Unique, First };

// The signed-in client of one command and the workspace it acts in.
struct InWorkspace {
  ApiClient client;
  WorkspaceRow workspace;
};

// Builds the client (NotLoggedIn when signed out), then finds the workspace.
Result<InWorkspace> open_workspace(const std::optional<std::string>& workspace_arg, WorkspaceMatch match);

// {"id", "name"}: how JSON outputs name a workspace.
Json workspace_json(const WorkspaceRow& workspace);

}  // namespace korvel
