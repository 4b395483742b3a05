#include "facts/channel_entries.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

namespace korvel {
namespace {

// J is const Json (texts are copied) or Json (texts are moved out of it).
template <typename J>
std::string take_text(J& v) {
  if constexpr (std::is_const_v<J>)
    return v.template get_ref<const std::string&>();
  else
    return std::move(v.template get_ref<std::string&>());
}

template <typename J>
J* member(J& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON string, else "".
template <typename J>
std::string text(J& object, std::string_view key) {
  J* v = member(object, key);
  return v && v->is_string() ? take_text(*v) : std::string();
}

// A non-empty JSON string, else nullopt.
template <typename J>
std::optional<std::string> nonempty_text(J& object, std::string_view key) {
  J* v = member(object, key);
  if (!v || !v->is_string() || v->template get_ref<const std::string&>().empty()) return std::nullopt;
  return take_text(*v);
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

template <typename J>
std::optional<ChannelSessionEntry> read_entry(J& value) {
  if (!value.is_object()) return std::nullopt;
  auto started = nonempty_text(value, "started_at");
  if (!started) started = nonempty_text(value, "created_at");
  if (!started) return std::nullopt;

  ChannelSessionEntry e;
  e.vendor_session_id = text(value, "vendor_session_id");
  e.client = text(value, "client");
  e.owner_user_id = text(value, "owner_user_id");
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

}  // namespace

std::optional<ChannelSessionEntry> parse_session_entry(const Json& value) { return read_entry(value); }

std::vector<ChannelSessionEntry> collect_session_entries(const Json& values) {
  std::vector<ChannelSessionEntry> out;
  if (!values.is_array()) return out;
  out.reserve(values.size());
  for (const Json& v : values)
    if (auto e = parse_session_entry(v)) out.push_back(std::move(*e));
  return out;
}

ChannelManifest parse_channel_manifest(std::string_view text) {
  // Each element of the top-level "sessions" array is read into an entry as
  // soon as it is parsed and then dropped from the tree, so a large manifest
  // never stands in memory whole. A repeated "sessions" key keeps the last.
  ChannelManifest out;
  bool top_object = false;
  bool in_sessions = false;
  std::string top_key;
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (depth == 0 && event == E::object_start) top_object = true;
    if (!top_object) return true;
    if (depth == 1) {
      if (event == E::key) {
        top_key = parsed.get<std::string>();
        if (top_key == "sessions") out.sessions.clear();
      } else if (event == E::array_start) {
        in_sessions = top_key == "sessions";
      } else if (event == E::array_end && in_sessions) {
        in_sessions = false;
        return false;
      }
      return true;
    }
    if (depth == 2 && in_sessions && (event == E::object_end || event == E::array_end || event == E::value)) {
      if (auto e = read_entry(parsed)) out.sessions.push_back(std::move(*e));
      return false;
    }
    return true;
  };
  out.manifest = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (out.manifest.is_discarded()) {
    out.manifest = nullptr;
    out.sessions.clear();
  } else if (out.manifest.is_object()) {
    out.manifest.erase("sessions");
  }
  return out;
}

namespace {

// "a/b/c" with no empty, "." or ".." component (one trailing '/' allowed).
bool plain_relative(std::string_view rest) {
  if (rest.empty()) return false;
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Lexical test against a normalised dir; the common plain path is settled
// by comparing text.
bool inside_normal(const std::filesystem::path& path, const std::filesystem::path& dir) {
  std::string_view p = path.native();
  std::string_view d = dir.native();
  if (d.ends_with('/')) d.remove_suffix(1);
  if (p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/' &&
      plain_relative(p.substr(d.size() + 1)))
    return true;

  const std::filesystem::path normal = path.lexically_normal();
  auto pi = normal.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty()) continue;  // the trailing "" of "dir/"
    if (pi == normal.end() || *pi != *di) return false;
  }
  bool deeper = false;
  for (; pi != normal.end(); ++pi) {
    if (*pi == "..") return false;
    if (!pi->empty()) deeper = true;
  }
  return deeper;
}

}  // namespace

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  return inside_normal(path, dir.lexically_normal());
}

void drop_entries_outside(std::vector<ChannelSessionEntry>& entries,
                          const std::filesystem::path& channel_dir) {
  const std::filesystem::path dir = channel_dir.lexically_normal();
  std::erase_if(entries,
                [&](const ChannelSessionEntry& e) { return e.path && !inside_normal(*e.path, dir); });
}

std::vector<ChannelSessionEntry> mirrored_session_entries(const Json& manifest,
                                                          const std::filesystem::path& channel_dir) {
  const Json* sessions = json::find(manifest, "sessions");
  if (!sessions) return {};
  std::vector<ChannelSessionEntry> entries = collect_session_entries(*sessions);
  drop_entries_outside(entries, channel_dir);
  return entries;
}

}  // namespace korvel
