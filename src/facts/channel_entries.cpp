/*
 * Turns the sessions listed in a mirrored channel's channel.json into ChannelSessionEntry values
 * and checks that their paths stay within the channel's directory. parse_session_entry and
 * collect_session_entries read an already parsed Json tree. parse_channel_manifest instead streams
 * the text through ManifestReader, which builds entries straight from SAX events and builds a tree
 * only for the other members. The reader's callbacks share state that says where the parse stands:
 * the tree stack, the sessions flags, the level inside an element, and the skip counter.
 * mirrored_session_entries and drop_entries_outside filter entries through inside_normal, which
 * compares against a directory normalised once.
 */
#include "facts/channel_entries.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {

// A start time is required. A missing or empty started_at falls back to created_at, and an element
// with neither is dropped. last_activity_at then defaults to that start, so {"created_at":"t1"}
// gives both started_at and last_activity_at as "t1".
std::optional<ChannelSessionEntry> parse_session_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto started = json::get_nonempty_string(value, "started_at");
  if (!started) started = json::get_nonempty_string(value, "created_at");
  if (!started) return std::nullopt;

  ChannelSessionEntry e;
  e.vendor_session_id = json::get_string(value, "vendor_session_id");
  e.client = json::get_string(value, "client");
  e.owner_user_id = json::get_string(value, "owner_user_id");
  e.started_at = std::move(*started);
  e.last_activity_at = json::get_nonempty_string(value, "last_activity_at").value_or(e.started_at);
  e.path = json::get_nonempty_string(value, "path");
  e.source_title = json::get_nonempty_string(value, "source_title");
  e.left_at = json::get_nonempty_string(value, "left_at");
  // An environment that is not an object, or that environment_from_json rejects, leaves the entry
  // without one rather than dropping the entry.
  if (const Json* env = json::find(value, "environment"); env && env->is_object()) {
    if (auto read = environment_from_json(*env)) e.environment = std::move(*read);
  }
  e.size_bytes = json::get_count(value, "size_bytes");
  e.record_count = json::get_count(value, "record_count");
  return e;
}

// A value that is not an array gives no entries. Elements that fail parse_session_entry are
// skipped, so the result can be shorter than the array.
std::vector<ChannelSessionEntry> collect_session_entries(const Json& values) {
  std::vector<ChannelSessionEntry> out;
  if (!values.is_array()) return out;
  out.reserve(values.size());
  for (const Json& v : values)
    if (auto e = parse_session_entry(v)) out.push_back(std::move(*e));
  return out;
}

namespace {

// Reads a channel.json text in one pass. The elements of the top-level
// "sessions" array become entries directly, by the rules of parse_session_entry,
// without a tree of their own; every other member is built as a tree. A key
// given twice in any object ends the read, as it does in json::parse.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(ChannelManifest& out) : out_(out) {}

  // keys_ holds one set per open object and grows only when nesting goes deeper than it has gone
  // before. A reused set is cleared, so keys of an earlier closed sibling object are not counted
  // again.
  bool start_object(std::size_t size) override {
    if (depth_ == keys_.size()) keys_.emplace_back();
    keys_[depth_++].clear();
    return open_object(size);
  }
  bool end_object() override {
    --depth_;
    return close_object();
  }
  // Returning false from a SAX callback makes sax_parse stop and report failure, so a repeated key
  // at any depth ends the whole read. key is only called inside an object, where depth_ is at
  // least one.
  bool key(string_t& k) override {
    if (depth_ > 0 && !keys_[depth_ - 1].insert(k).second) return false;
    return read_key(k);
  }

  // Every scalar goes through scalar(). A binary value, which JSON text does not produce, is
  // treated as null.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  // At level 1 a string first resets the member, so a string given to a count or to environment
  // leaves that member at its default. An empty string leaves an optional member unset, as
  // get_nonempty_string does. At level 2 the string goes to env_slot_, which is null for unknown
  // keys and after the environment has been dropped.
  bool string(string_t& v) override {
    if (skip_) return true;
    if (!in_sessions_) return put(Json(std::move(v))), true;
    if (level_ == 1) {
      clear_field();
      if (std::string* t = text_field())
        *t = std::move(v);
      else if (std::optional<std::string>* o = optional_field(); o && !v.empty())
        *o = std::move(v);
    } else if (level_ == 2 && env_slot_) {
      *env_slot_ = std::move(v);
    }
    return true;
  }

  // An object is taken as an element at level 0 and as an element's environment at level 1. Any
  // other object in the sessions array, such as the value of "path", reverts its member and is
  // passed over whole by counting skip_.
  bool open_object(std::size_t) {
    if (skip_) return ++skip_, true;
    if (!in_sessions_) return stack_.push_back(put(Json::object())), true;
    if (level_ == 0) {
      element_ = Element{};
      level_ = 1;
    } else if (level_ == 1 && field_ == Field::Environment) {
      element_.env = Environment{};
      element_.env_keys.clear();
      env_slot_ = nullptr;
      level_ = 2;
    } else {
      wrong_kind();
      skip_ = 1;
    }
    return true;
  }
  // Leaving an element (level 1 to 0) turns it into an entry; leaving its environment (2 to 1)
  // only returns to the element's members.
  bool close_object() {
    if (skip_) return --skip_, true;
    if (!in_sessions_) return stack_.pop_back(), true;
    if (--level_ == 0) finish();
    return true;
  }
  // Every array nested in the sessions array is passed over. The array right after the top-level
  // "sessions" key becomes the sessions array itself and gets no tree.
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (in_sessions_) {
      wrong_kind();
      skip_ = 1;  // an element or member that is an array
    } else if (sessions_next_) {
      sessions_next_ = false;
      in_sessions_ = true;
      level_ = 0;
    } else {
      stack_.push_back(put(Json::array()));
    }
    return true;
  }
  // Nested arrays in sessions are always skipped, so the only end_array seen while in_sessions_
  // and not skipping closes the sessions array.
  bool end_array() override {
    if (skip_) return --skip_, true;
    if (in_sessions_) return in_sessions_ = false, true;
    return stack_.pop_back(), true;
  }
  // The top-level "sessions" key is recognised by the stack holding only the root object.
  // sessions_next_ lasts until the next value: start_array consumes it for an array. For any other
  // kind, put clears it and places the value as an ordinary member, which parse_channel_manifest
  // erases afterwards.
  bool read_key(string_t& k) {
    if (skip_) return true;
    if (!in_sessions_) {
      if (stack_.size() == 1 && k == "sessions") {
        out_.manifest.erase("sessions");
        out_.sessions.clear();
        sessions_next_ = true;
      }
      key_ = std::move(k);
    } else if (level_ == 1) {
      field_ = field_of(k);
    } else if (level_ == 2) {
      env_known_ = k == "cwd" || k == "repository_root" || k == "git_branch" || k == "worktree_path";
      auto& keys = element_.env_keys;
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) element_.env.reset();  // given twice
      keys.push_back(std::move(k));
      // The slot is bound only for the four known keys, and only while the environment still
      // stands; values of other keys are ignored.
      env_slot_ = env_known_ && element_.env ? env_member(keys.back()) : nullptr;
    }
    return true;
  }
  // A syntax error stops the parse, which makes parse_channel_manifest return an empty result.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  std::vector<std::unordered_set<std::string>> keys_;  // of each open object, kept for reuse
  std::size_t depth_ = 0;                              // open objects

  // Names the member that the last key at level 1 named; the value callbacks use it to find where
  // a value goes.
  enum class Field {
    Other,
    VendorSessionId,
    Client,
    OwnerUserId,
    StartedAt,
    CreatedAt,
    LastActivityAt,
    Path,
    SourceTitle,
    LeftAt,
    Environment,
    SizeBytes,
    RecordCount
  };
  // An element's members as read so far. started_at and created_at are kept apart so finish can
  // prefer started_at whatever their order in the text.
  struct Element {
    std::string vendor_session_id, client, owner_user_id;
    std::optional<std::string> started_at, created_at, last_activity_at, path, source_title, left_at;
    std::optional<Environment> env;
    std::vector<std::string> env_keys;
    std::uint64_t size_bytes = 0, record_count = 0;
  };

  // Linear search over the twelve names. An unknown key maps to Other, and its values are ignored.
  static Field field_of(std::string_view k) {
    static constexpr std::pair<std::string_view, Field> fields[] = {
        {"vendor_session_id", Field::VendorSessionId},
        {"client", Field::Client},
        {"owner_user_id", Field::OwnerUserId},
        {"started_at", Field::StartedAt},
        {"created_at", Field::CreatedAt},
        {"last_activity_at", Field::LastActivityAt},
        {"path", Field::Path},
        {"source_title", Field::SourceTitle},
        {"left_at", Field::LeftAt},
        {"environment", Field::Environment},
        {"size_bytes", Field::SizeBytes},
        {"record_count", Field::RecordCount},
    };
    for (const auto& [name, field] : fields)
      if (name == k) return field;
    return Field::Other;
  }
  // Only reached for one of the four known keys while the environment is present, so any key other
  // than the first three is worktree_path.
  std::optional<std::string>* env_member(std::string_view k) {
    Environment& env = *element_.env;
    if (k == "cwd") return &env.cwd;
    if (k == "repository_root") return &env.repository_root;
    if (k == "git_branch") return &env.git_branch;
    return &env.worktree_path;
  }
  std::string* text_field() {
    switch (field_) {
      case Field::VendorSessionId:
        return &element_.vendor_session_id;
      case Field::Client:
        return &element_.client;
      case Field::OwnerUserId:
        return &element_.owner_user_id;
      default:
        return nullptr;
    }
  }
  std::optional<std::string>* optional_field() {
    switch (field_) {
      case Field::StartedAt:
        return &element_.started_at;
      case Field::CreatedAt:
        return &element_.created_at;
      case Field::LastActivityAt:
        return &element_.last_activity_at;
      case Field::Path:
        return &element_.path;
      case Field::SourceTitle:
        return &element_.source_title;
      case Field::LeftAt:
        return &element_.left_at;
      default:
        return nullptr;
    }
  }
  std::uint64_t* count_field() {
    if (field_ == Field::SizeBytes) return &element_.size_bytes;
    if (field_ == Field::RecordCount) return &element_.record_count;
    return nullptr;
  }
  // A later value of a member replaces the earlier one: back to the default.
  void clear_field() {
    // field_ names a single member, so at most one of these applies; for Other nothing changes.
    if (std::string* t = text_field()) t->clear();
    if (std::optional<std::string>* o = optional_field()) o->reset();
    if (std::uint64_t* c = count_field()) *c = 0;
    if (field_ == Field::Environment) element_.env.reset();
  }
  // The current member (level 1) or environment member (level 2) holds a
  // value of a kind it does not take.
  void wrong_kind() {
    // At level 1 the member reverts to its default. At level 2 a wrongly typed value of a known
    // key drops the whole environment, while one of an unknown key leaves it.
    if (level_ == 1) clear_field();
    if (level_ == 2 && env_known_) element_.env.reset();
  }

  // A count takes an unsigned integer, or a signed one that is not negative. The library reports
  // numbers written with a minus sign as signed, so "-0" still counts. Null, booleans and floats
  // leave a count at 0. At level 2 only null is accepted, and it resets a known member; other
  // scalars drop the environment. A scalar at level 0 is an element that is not an object and is
  // ignored.
  template <typename T>
  bool scalar(T v) {
    if (skip_) return true;
    if (!in_sessions_) return put(Json(v)), true;
    if (level_ == 1) {
      clear_field();
      std::uint64_t* count = count_field();
      if constexpr (std::is_same_v<T, number_unsigned_t>) {
        if (count) *count = v;
      } else if constexpr (std::is_same_v<T, number_integer_t>) {
        if (count && v >= 0) *count = static_cast<std::uint64_t>(v);
      }
    } else if (level_ == 2) {
      if constexpr (std::is_same_v<T, std::nullptr_t>) {
        if (env_slot_) env_slot_->reset();
      } else {
        wrong_kind();
        env_slot_ = nullptr;
      }
    }
    return true;
  }

  // An element with neither started_at nor created_at yields no entry. last_activity_at is copied
  // from *started before started is moved from; in the reverse order the default would be an
  // emptied string.
  void finish() {
    Element& e = element_;
    std::optional<std::string>& started = e.started_at ? e.started_at : e.created_at;
    if (!started) return;
    ChannelSessionEntry entry;
    entry.vendor_session_id = std::move(e.vendor_session_id);
    entry.client = std::move(e.client);
    entry.owner_user_id = std::move(e.owner_user_id);
    entry.last_activity_at = e.last_activity_at ? std::move(*e.last_activity_at) : *started;
    entry.started_at = std::move(*started);
    entry.path = std::move(e.path);
    entry.source_title = std::move(e.source_title);
    entry.left_at = std::move(e.left_at);
    entry.environment = std::move(e.env);
    entry.size_bytes = e.size_bytes;
    entry.record_count = e.record_count;
    out_.sessions.push_back(std::move(entry));
  }

  // Places a value in the tree being built and returns where it stands.
  Json* put(Json&& v) {
    // Placing any value ends sessions_next_, so only a value directly after the top-level
    // "sessions" key can open the sessions array. An object member is assigned under key_, the key
    // just read.
    sessions_next_ = false;
    if (stack_.empty()) {
      out_.manifest = std::move(v);
      return &out_.manifest;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }

  ChannelManifest& out_;
  std::vector<Json*> stack_;  // open containers of the tree
  std::string key_;           // the member being placed
  bool sessions_next_ = false;
  bool in_sessions_ = false;
  int level_ = 0;  // in "sessions": 0 between elements, 1 in one, 2 in its environment
  int skip_ = 0;   // nesting inside a container that is passed over
  Field field_ = Field::Other;
  bool env_known_ = false;
  std::optional<std::string>* env_slot_ = nullptr;
  Element element_;
};

}  // namespace

// On any failure a fresh ChannelManifest is returned, so entries gathered before the failure are
// discarded. The final erase removes a "sessions" member that was not an array and so was built
// into the tree.
ChannelManifest parse_channel_manifest(std::string_view text) {
  // What json::parse refuses besides a repeated key: the library would stop
  // at a NUL byte, and a value nested too deep cannot be written back.
  if (text.find('\0') != std::string_view::npos || !json::nesting_within(text, json::kMaxNesting)) return {};
  ChannelManifest out;
  ManifestReader reader(out);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return {};
  if (out.manifest.is_object()) out.manifest.erase("sessions");
  return out;
}

ChannelManifest read_channel_manifest(const std::filesystem::path& dir) {
  auto bytes = read_file(channel_manifest_path(dir));
  // read_file gives nothing for a missing or unreadable file, which maps to the empty result.
  if (!bytes) return {};
  return parse_channel_manifest(*bytes);
}

namespace {

// "a/b/c" with no empty, "." or ".." component (one trailing '/' allowed).
bool plain_relative(std::string_view rest) {
  // "x/y.jsonl" and "x/" pass, while "x//y", "./x" and "" fail. With a trailing '/' the loop ends
  // with start equal to the size, so no empty last part is tested.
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
  // Fast path: with d "/m/c" and p "/m/c/s/a.jsonl", the text after "/m/c/" is plain, so p is
  // inside without normalising. Anything else, such as "/m/c/./a", is normalised and compared
  // component by component.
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
  // A path equal to dir has no further non-empty component and is not inside. A ".." component
  // rejects the path.
  bool deeper = false;
  for (; pi != normal.end(); ++pi) {
    if (*pi == "..") return false;
    if (!pi->empty()) deeper = true;
  }
  return deeper;
}

}  // namespace

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Normalising dir lets "/m/./c" and "/m/c" compare alike.
  return inside_normal(path, dir.lexically_normal());
}

void drop_entries_outside(std::vector<ChannelSessionEntry>& entries,
                          const std::filesystem::path& channel_dir) {
  // dir is normalised once for all entries. An entry with no path is kept.
  const std::filesystem::path dir = channel_dir.lexically_normal();
  std::erase_if(entries,
                [&](const ChannelSessionEntry& e) { return e.path && !inside_normal(*e.path, dir); });
}

std::vector<ChannelSessionEntry> mirrored_session_entries(const Json& manifest,
                                                          const std::filesystem::path& channel_dir) {
  // A manifest without "sessions" gives nothing. Otherwise collect_session_entries reads the
  // member, and entries whose path lies outside channel_dir are removed.
  const Json* sessions = json::find(manifest, "sessions");
  if (!sessions) return {};
  std::vector<ChannelSessionEntry> entries = collect_session_entries(*sessions);
  drop_entries_outside(entries, channel_dir);
  return entries;
}

}  // namespace korvel
