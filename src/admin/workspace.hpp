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

// The text between double quotes, with \" \\ \0 \t \r \n and \u{..} for
// other control characters.
std::string quote_text(std::string_view text);

}  // namespace korvel
