// Deleting a channel for every member: the backend's deletion answer, the
// channel's stored objects deleted by prefix, the backend's purge, and this
// machine's mirror. A purge record kept from before the first object is
// deleted until the purge lets a later run finish what this one started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "foundation/names.hpp"

namespace korvel {

// The backend takes at most this many names in one deletion by prefix.
inline constexpr std::size_t kPrefixBatch = 1000;

// The local clean-up after a channel is gone: a report line, whether a
// mirror was removed, and why it could not be (then the next sync retries).
struct MirrorRemoval {
  std::string message;
  bool removed = false;
  std::optional<std::string> error;
};

// Deletes the channel; resumes the deletion of a purge record of the same
// workspace and name. --confirm must equal the name; --dry-run changes nothing.
Status cmd_channel_delete(const channel_cmd::Delete& command);

// Removes this machine's mirror of a deleted channel and marks its join
// records gone. Never fails: a failure is a warning and the error field.
MirrorRemoval remove_deleted_channel_mirror(const SafeId& channel_id);

// The dry-run report of a deletion answer.
Json channel_delete_json(const ChannelDeletion& deletion, const WorkspaceRow& workspace);

// Deletes the names from the bucket in batches of kPrefixBatch, in order;
// the number of objects deleted. Nothing is sent for no names; the first
// failed batch ends it.
Result<std::uint64_t> delete_prefixes_in_batches(ApiClient& client, const std::string& bucket,
                                                 const std::vector<std::string>& names);

}  // namespace korvel
