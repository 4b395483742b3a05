// Workspace creation, listing and the default workspace, and the lookup
// of the -w/--workspace option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/rows.hpp"

namespace korvel {

Status cmd_workspace_create(const std::string& name, bool json);
Status cmd_workspace_list(bool json);
Status cmd_workspace_use(const std::string& name, bool json);
Status cmd_workspace_use_none(bool json);

// The caller's workspace named or identified exactly by the text; without
// one, resolve_workspace with the configured default.
Result<WorkspaceRow> resolve_workspace_arg(ApiClient& client, const std::optional<std::string>& text);

// The text between double quotes, with \" \\ \0 \t \r \n and \u{..} for
// other control characters.
std::string quote_text(std::string_view text);

}  // namespace korvel
