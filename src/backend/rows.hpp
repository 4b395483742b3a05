// Typed rows of backend tables and function answers, read with the lenient
// field reader: reading never fails, a missing key or a value of another
// kind gives the field's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/names.hpp"
#include "util/json.hpp"

namespace korvel {

struct WorkspaceRow {
  std::string id;
  std::string name;
  std::string created_by;
  std::optional<std::string> frozen_at;
  std::optional<std::string> deleting_at;
  std::string store_bucket_id;
};

struct ChannelRow {
  std::string id;
  std::string name;
  std::string bucket_id;
  std::optional<std::string> intent;
  std::string created_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> deleting_at;
};

struct OwnedSessionLink {
  std::string channel_id;
  std::string channel_name;
  std::string workspace_id;
  std::string linked_at;
  std::optional<std::string> unlinked_at;
};

struct OwnedSession {
  std::string id;
  std::string client;
  std::string vendor_session_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> created_at;
  std::vector<OwnedSessionLink> links;
};

// A session linked to a channel; its id, checked where the row is read,
// names staging directories and mirror records on this machine.
struct LinkedSession {
  SafeId id;
  std::string owner_user_id{};
  std::string client{};
  std::string vendor_session_id{};
  std::optional<std::string> transcript_path{};
  std::optional<std::string> created_at{};
  std::optional<std::string> unlinked_at{};  // from the link row
};

struct ChannelLeave {
  std::string session_id;
  std::string channel_id;
  std::string left_at;
  bool already_left = false;
};

struct PurgeOutcome {
  bool purged = false;
  bool already = false;
};

struct ChannelDeletion {
  std::string channel_id;
  std::string name;
  std::string bucket_id;
  bool archived = false;
  bool dry_run = false;
  bool started = false;
  bool takeover = false;
  std::uint64_t object_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t sessions_affected = 0;
  std::vector<std::string> keys;
  std::string store_bucket_id;
  std::vector<std::string> store_keys;
  std::uint64_t store_object_count = 0;
  std::uint64_t store_bytes = 0;
  std::uint64_t store_sessions = 0;
  std::uint64_t kept_sessions = 0;
  std::uint64_t kept_bytes = 0;
};

struct RemainingKeys {
  std::string bucket_id;
  std::vector<std::string> keys;
  bool more = false;
};

struct DeletedChannel {
  std::string id;
  std::string name;
};

struct WorkspaceDeletion {
  std::string name;
  bool started = false;
  std::vector<DeletedChannel> channels;
};

WorkspaceRow read_workspace_row(const Json& row);
ChannelRow read_channel_row(const Json& row);
OwnedSession read_owned_session(const Json& row);
// unlinked_at is left absent; the caller fills it from the link rows. None
// when the id fails is_safe_id.
std::optional<LinkedSession> read_linked_session(const Json& row);
ChannelLeave read_channel_leave(const Json& row);
PurgeOutcome read_purge_outcome(const Json& row);
ChannelDeletion read_channel_deletion(const Json& row);
RemainingKeys read_remaining_keys(const Json& row);
WorkspaceDeletion read_workspace_deletion(const Json& row);

}  // namespace korvel
