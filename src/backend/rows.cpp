#include "backend/rows.hpp"

namespace korvel {
namespace row {

std::string text(const Json& obj, std::string_view key) { return json::get_string(obj, key); }

std::optional<std::string> opt_text(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> opt_text_keep_empty(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag(const Json& obj, std::string_view key) { return json::get_bool(obj, key, false); }

std::uint64_t count(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  return 0;
}

std::vector<std::string> text_list(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = json::find(obj, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const Json& nested(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = json::find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

}  // namespace row

WorkspaceRow read_workspace_row(const Json& r) {
  return {row::text(r, "id"),
          row::text(r, "name"),
          row::text(r, "created_by"),
          row::opt_text(r, "frozen_at"),
          row::opt_text(r, "deleting_at"),
          row::text(r, "store_bucket_id")};
}

ChannelRow read_channel_row(const Json& r) {
  return {row::text(r, "id"),
          row::text(r, "name"),
          row::text(r, "bucket_id"),
          row::opt_text(r, "intent"),
          row::text(r, "created_at"),
          row::opt_text(r, "archived_at"),
          row::opt_text(r, "deleting_at")};
}

OwnedSession read_owned_session(const Json& r) {
  OwnedSession s{row::text(r, "id"),
                 row::text(r, "client"),
                 row::text(r, "vendor_session_id"),
                 row::opt_text(r, "transcript_path"),
                 row::opt_text(r, "created_at"),
                 {}};
  const Json* links = json::find(r, "session_channel_links");
  if (links && links->is_array()) {
    for (const Json& l : *links) {
      const Json& ch = row::nested(l, "channels");
      s.links.push_back({row::text(ch, "id"), row::text(ch, "name"), row::text(ch, "workspace_id"),
                         row::text(l, "linked_at"), row::opt_text(l, "unlinked_at")});
    }
  }
  return s;
}

LinkedSession read_linked_session(const Json& r) {
  return {row::text(r, "id"),
          row::text(r, "owner_user_id"),
          row::text(r, "client"),
          row::text(r, "vendor_session_id"),
          row::opt_text_keep_empty(r, "transcript_path"),
          row::opt_text_keep_empty(r, "created_at"),
          std::nullopt};
}

ChannelLeave read_channel_leave(const Json& r) {
  return {row::text(r, "session_id"), row::text(r, "channel_id"), row::text(r, "left_at"),
          row::flag(r, "already_left")};
}

PurgeOutcome read_purge_outcome(const Json& r) { return {row::flag(r, "purged"), row::flag(r, "already")}; }

ChannelDeletion read_channel_deletion(const Json& r) {
  ChannelDeletion d;
  d.channel_id = row::text(r, "channel_id");
  d.name = row::text(r, "name");
  d.bucket_id = row::text(r, "bucket_id");
  d.archived = row::flag(r, "archived");
  d.dry_run = row::flag(r, "dry_run");
  d.started = row::flag(r, "started");
  d.takeover = row::flag(r, "takeover");
  d.object_count = row::count(r, "object_count");
  d.total_bytes = row::count(r, "total_bytes");
  d.sessions_affected = row::count(r, "sessions_affected");
  d.keys = row::text_list(r, "keys");
  d.store_bucket_id = row::text(r, "store_bucket_id");
  d.store_keys = row::text_list(r, "store_keys");
  d.store_object_count = row::count(r, "store_object_count");
  d.store_bytes = row::count(r, "store_bytes");
  d.store_sessions = row::count(r, "store_sessions");
  d.kept_sessions = row::count(r, "kept_sessions");
  d.kept_bytes = row::count(r, "kept_bytes");
  return d;
}

RemainingKeys read_remaining_keys(const Json& r) {
  return {row::text(r, "bucket_id"), row::text_list(r, "keys"), row::flag(r, "more")};
}

WorkspaceDeletion read_workspace_deletion(const Json& r) {
  WorkspaceDeletion d{row::text(r, "name"), row::flag(r, "started"), {}};
  const Json* channels = json::find(r, "channels");
  if (channels && channels->is_array())
    for (const Json& c : *channels) d.channels.push_back({row::text(c, "id"), row::text(c, "name")});
  return d;
}

}  // namespace korvel
