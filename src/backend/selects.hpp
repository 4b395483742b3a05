// Typed reads of the backend tables, one PostgREST select each
// (list_channel_sessions: links first, then their sessions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"

namespace korvel {

// The first row; Usage "No channel #{name} in this workspace." when none.
Result<ChannelRow> find_channel(ApiClient& client, std::string_view workspace_id, std::string_view name);
Result<std::vector<ChannelRow>> list_channels(ApiClient& client, std::string_view workspace_id);
Result<std::vector<WorkspaceRow>> list_workspaces(ApiClient& client);
Result<std::vector<OwnedSession>> list_owned_sessions(ApiClient& client, std::string_view owner_user_id);
// The first row's id; empty client or owner ids send no filter for them.
Result<std::optional<std::string>> find_session(ApiClient& client, std::string_view vendor_session_id,
                                                std::string_view client_name, std::string_view owner_user_id);
// True while neither the channel nor its workspace is being deleted.
Result<bool> channel_deletion_state(ApiClient& client, std::string_view channel_id);
// Every session linked to the channel, open and closed links alike; a row
// whose id fails is_safe_id is skipped.
Result<std::vector<LinkedSession>> list_channel_sessions(ApiClient& client, std::string_view channel_id);

}  // namespace korvel
