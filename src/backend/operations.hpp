// Typed wrappers of the backend functions, and the choice of the workspace
// a command acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "foundation/config.hpp"

namespace korvel {

// The first element of an array (null when empty); any other value as is.
Json first_row(const Json& value);

Result<Json> store_report(ApiClient& client, std::string_view workspace_id);
Result<Json> freeze_workspace(ApiClient& client, std::string_view workspace_id);
Result<ChannelLeave> leave_channel(ApiClient& client, std::string_view session_id,
                                   std::string_view channel_id);
Result<PurgeOutcome> purge_channel(ApiClient& client, std::string_view channel_id);
// A channel deleted on its own or as part of its workspace's purge.
enum class DeletionScope { Channel, WorkspacePurge };
// A deletion carried out, or only counted.
enum class DeletionRun { DeleteNow, DryRun };
Result<ChannelDeletion> delete_channel(ApiClient& client, std::string_view channel_id,
                                       std::string_view expected_name, DeletionScope scope, DeletionRun run);
Result<PurgeOutcome> purge_workspace(ApiClient& client, std::string_view workspace_id);
Result<RemainingKeys> store_remaining(ApiClient& client, std::string_view workspace_id);
Result<WorkspaceDeletion> delete_workspace(ApiClient& client, std::string_view workspace_id);
// The joined workspace (id and name only); Api error without a workspace id.
Result<WorkspaceRow> redeem_invitation(ApiClient& client, std::string_view token);

// The refusal a -w text that matches none of one's workspaces gets:
// "You are not a member of a workspace named '…'." or "No workspace named
// or identified "…" among yours (`korvel workspace list`)."
enum class UnknownWorkspace { NotMember, NotIdentified };

// The one workspace of the caller's whose id or name is exactly the -w
// text; else, without a text, the only one, or the configured default
// among several; else a Usage refusal. A text that names or identifies
// several is refused with their ids: picking one could act in the wrong
// workspace.
Result<WorkspaceRow> resolve_workspace(ApiClient& client, const std::optional<std::string>& workspace_arg,
                                       const std::optional<DefaultWorkspace>& configured_default,
                                       UnknownWorkspace unknown = UnknownWorkspace::NotMember);

}  // namespace korvel
