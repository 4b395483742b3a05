#include "facts/channel_entries.hpp"

#include <algorithm>
#include <string_view>

namespace korvel {
namespace {

// A non-empty JSON string, else nullopt.
std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A number written as a non-negative integer, else 0.
std::uint64_t count(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

}  // namespace

std::optional<ChannelSessionEntry> parse_session_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto started = nonempty_text(value, "started_at");
  if (!started) started = nonempty_text(value, "created_at");
  if (!started) return std::nullopt;

  ChannelSessionEntry e;
  e.vendor_session_id = json::get_string(value, "vendor_session_id");
  e.client = json::get_string(value, "client");
  e.owner_user_id = json::get_string(value, "owner_user_id");
  e.started_at = std::move(*started);
  e.last_activity_at = nonempty_text(value, "last_activity_at").value_or(e.started_at);
  e.path = nonempty_text(value, "path");
  e.source_title = nonempty_text(value, "source_title");
  e.left_at = nonempty_text(value, "left_at");
  if (const Json* env = json::find(value, "environment"); env && env->is_object()) {
    if (auto read = environment_from_json(*env)) e.environment = std::move(*read);
  }
  e.size_bytes = count(value, "size_bytes");
  e.record_count = count(value, "record_count");
  return e;
}

std::vector<ChannelSessionEntry> collect_session_entries(const Json& values) {
  std::vector<ChannelSessionEntry> out;
  if (!values.is_array()) return out;
  out.reserve(values.size());
  for (const Json& v : values)
    if (auto e = parse_session_entry(v)) out.push_back(std::move(*e));
  return out;
}

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // the trailing "" of "dir/"
    if (pi == p.end() || *pi != *di) return false;
  }
  bool deeper = false;
  for (; pi != p.end(); ++pi) {
    if (*pi == "..") return false;
    if (!pi->empty()) deeper = true;
  }
  return deeper;
}

std::vector<ChannelSessionEntry> mirrored_session_entries(const Json& manifest,
                                                          const std::filesystem::path& channel_dir) {
  const Json* sessions = json::find(manifest, "sessions");
  if (!sessions) return {};
  std::vector<ChannelSessionEntry> entries = collect_session_entries(*sessions);
  std::erase_if(entries,
                [&](const ChannelSessionEntry& e) { return e.path && !path_inside(*e.path, channel_dir); });
  return entries;
}

}  // namespace korvel
