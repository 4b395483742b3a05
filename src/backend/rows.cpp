/*
 * Builds the typed row structs from backend JSON rows, one reader per struct, each pulling named
 * fields through the json getters. Columns that may be unset land in optional fields, counts come
 * from get_count and key lists from get_string_list. Nested rows, such as the links of an owned
 * session, are read from embedded arrays and objects. The select helpers pass these readers to
 * select_as, so the column lists requested there must name the keys each reader uses.
 */
#include "backend/rows.hpp"

namespace korvel {

WorkspaceRow read_workspace_row(const Json& r) {
  // The brace list is positional aggregate initialization, so its order must follow the
  // declaration order of WorkspaceRow's fields. Reordering either one would put strings into the
  // wrong fields without any compile error.
  return {json::get_string(r, "id"),
          json::get_string(r, "name"),
          json::get_string(r, "created_by"),
          json::get_nonempty_string(r, "frozen_at"),
          json::get_nonempty_string(r, "deleting_at"),
          json::get_string(r, "store_bucket_id")};
}

ChannelRow read_channel_row(const Json& r) {
  // Same positional rule as above: the order here must match ChannelRow, with intent, archived_at
  // and deleting_at in the optional slots.
  return {json::get_string(r, "id"),
          json::get_string(r, "name"),
          json::get_string(r, "bucket_id"),
          json::get_nonempty_string(r, "intent"),
          json::get_string(r, "created_at"),
          json::get_nonempty_string(r, "archived_at"),
          json::get_nonempty_string(r, "deleting_at")};
}

OwnedSession read_owned_session(const Json& r) {
  // The trailing {} is the empty links vector, which the loop below fills.
  OwnedSession s{json::get_string(r, "id"),
                 json::get_string(r, "client"),
                 json::get_string(r, "vendor_session_id"),
                 json::get_nonempty_string(r, "transcript_path"),
                 json::get_nonempty_string(r, "created_at"),
                 {}};
  // Each element is a link row with an embedded channels object. The channel id, name and
  // workspace come from that object, while linked_at and unlinked_at come from the link row
  // itself.
  for (const Json& l : json::get_array(r, "session_channel_links")) {
    const Json& ch = json::get_object(l, "channels");
    s.links.push_back({json::get_string(ch, "id"), json::get_string(ch, "name"),
                       json::get_string(ch, "workspace_id"), json::get_string(l, "linked_at"),
                       json::get_nonempty_string(l, "unlinked_at")});
  }
  return s;
}

std::optional<LinkedSession> read_linked_session(const Json& r) {
  // A row whose id fails SafeId::parse yields nullopt, and callers skip it. transcript_path and
  // created_at use get_optional_string here, unlike read_owned_session, which uses
  // get_nonempty_string.
  auto id = SafeId::parse(json::get_string(r, "id"));
  if (!id) return std::nullopt;
  return LinkedSession{std::move(*id),
                       json::get_string(r, "owner_user_id"),
                       json::get_string(r, "client"),
                       json::get_string(r, "vendor_session_id"),
                       json::get_optional_string(r, "transcript_path"),
                       json::get_optional_string(r, "created_at"),
                       std::nullopt};
}

ChannelLeave read_channel_leave(const Json& r) {
  // Reads one answer row of a channel leave; already_left reports a leave that had happened
  // before.
  return {json::get_string(r, "session_id"), json::get_string(r, "channel_id"),
          json::get_string(r, "left_at"), json::get_bool(r, "already_left")};
}

PurgeOutcome read_purge_outcome(const Json& r) {
  return {json::get_bool(r, "purged"), json::get_bool(r, "already")};
}

ChannelDeletion read_channel_deletion(const Json& r) {
  // Filled field by field, with each field named, so the order of these assignments does not
  // depend on the struct's declaration order.
  ChannelDeletion d;
  d.channel_id = json::get_string(r, "channel_id");
  d.name = json::get_string(r, "name");
  d.bucket_id = json::get_string(r, "bucket_id");
  d.archived = json::get_bool(r, "archived");
  d.dry_run = json::get_bool(r, "dry_run");
  d.started = json::get_bool(r, "started");
  d.takeover = json::get_bool(r, "takeover");
  d.object_count = json::get_count(r, "object_count");
  d.total_bytes = json::get_count(r, "total_bytes");
  d.sessions_affected = json::get_count(r, "sessions_affected");
  d.keys = json::get_string_list(r, "keys");
  d.store_bucket_id = json::get_string(r, "store_bucket_id");
  d.store_keys = json::get_string_list(r, "store_keys");
  d.store_object_count = json::get_count(r, "store_object_count");
  d.store_bytes = json::get_count(r, "store_bytes");
  d.store_sessions = json::get_count(r, "store_sessions");
  d.kept_sessions = json::get_count(r, "kept_sessions");
  d.kept_bytes = json::get_count(r, "kept_bytes");
  return d;
}

RemainingKeys read_remaining_keys(const Json& r) {
  return {json::get_string(r, "bucket_id"), json::get_string_list(r, "keys"), json::get_bool(r, "more")};
}

WorkspaceDeletion read_workspace_deletion(const Json& r) {
  // The channel list starts empty and is then filled with one id and name pair per element of the
  // answer's channels array.
  WorkspaceDeletion d{json::get_string(r, "name"), json::get_bool(r, "started"), {}};
  for (const Json& c : json::get_array(r, "channels"))
    d.channels.push_back({json::get_string(c, "id"), json::get_string(c, "name")});
  return d;
}

}  // namespace korvel
