// The channel a join or leave acts on: the workspace chosen by -w, the
// configured default or the only membership, and the channel named in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "command/identity.hpp"

namespace korvel {

struct ChannelTarget {
  WorkspaceRow workspace;
  ChannelRow channel;
};

// resolve_workspace's and find_channel's errors unchanged ("No channel
// #{name} in this workspace.").
Result<ChannelTarget> find_target_channel(ApiClient& client, const std::optional<std::string>& workspace_arg,
                                          std::string_view name);

// The identity's names once they passed the id check that file names need;
// the Usage error "invalid client/session id '…'" otherwise.
struct SessionIds {
  SafeId client;
  SafeId session_id;
};
Result<SessionIds> session_ids(std::string_view client, std::string_view session_id);

}  // namespace korvel
