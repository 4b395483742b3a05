/*
 * Reads and writes the sync state record. parse_sync_state rejects NUL bytes, builds a JSON tree
 * through StateTreeBuilder, where a repeated key fails except inside the top-level "objects" and
 * "uploads" maps, and then reads each field through StrictFields, whose result carries any
 * failure. Encoding writes text straight through JsonWriter in declared key order, leaving out
 * unset optionals, empty layouts and zero times, which the readers take back as absent or 0.
 * read_sync_state and write_sync_state put these around the file; object_key and
 * object_key_session turn session ids into "sessions/<id>.jsonl" keys and back.
 */
#include "sync/sync_state.hpp"

#include <vector>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// The prefix and suffix are shared by object_key and object_key_session, so both directions agree
// on the key form.
constexpr std::string_view kKeyPrefix = "sessions/";
constexpr std::string_view kKeySuffix = ".jsonl";

// Builds the tree of a sync state text. A key repeated inside one object
// makes the text unusable, except in the two entry maps ("objects" and
// "uploads" of the top level), where the later entry wins.
class StateTreeBuilder : public nlohmann::json_sax<Json> {
 public:
  // The builder keeps a reference to root, so root must outlive the parse that fills it.
  explicit StateTreeBuilder(Json& root) : root_(root) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // The flag is read before place runs, because place clears it; only the object directly after
    // an "objects" or "uploads" key gets marked.
    bool entry_map = next_is_entry_map_;
    open_.push_back({place(Json::object()), entry_map});
    return true;
  }
  bool key(string_t& k) override {
    Open& top = open_.back();
    // The check looks at members already placed in this object. In an entry map a repeated key
    // goes on to operator[] below, and the later value replaces the earlier one.
    if (!top.entry_map && top.value->contains(k)) {
      problem_ = "duplicate key \"" + k + "\"";
      return false;
    }
    // A size of 1 means the key belongs to the root object. {"objects":{...}} marks its inner map,
    // but an "objects" key inside an entry gets no exemption.
    next_is_entry_map_ = open_.size() == 1 && (k == "objects" || k == "uploads");
    // operator[] creates the member, and place then overwrites it with the value or container that
    // follows.
    slot_ = &(*top.value)[k];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back({place(Json::array()), false});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) override {
    problem_ = e.what();
    return false;
  }

  // Why the parse stopped.
  const std::string& problem() const { return problem_; }

 private:
  struct Open {
    Json* value;
    bool entry_map;
  };

  // Puts v where the parser is: the root, the next array element or the
  // member named by the last key.
  Json* place(Json&& v) {
    // Every value, scalar or container, clears the flag, so a mark never carries over to a later
    // sibling.
    next_is_entry_map_ = false;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *open_.back().value;
    // Arrays take their elements in order; an object instead takes the value into the slot that
    // its last key made.
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool value(Json&& v) {
    place(std::move(v));
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  bool next_is_entry_map_ = false;
  std::string problem_;
};

// A nested record through its reader; absent gives the default value.
template <typename T, typename Read>
T nested(StrictFields& fields, std::string_view key, Read read) {
  // An absent key gives T{}, such as an empty layout or no facts. The writers leave exactly these
  // out, so a round trip keeps them absent.
  const Json* v = fields.member(key);
  return v ? fields.take(read(*v)) : T{};
}

// etag and size are required. sha256 and mirror_file may be null or missing, and a missing
// materialized_unix reads as 0, the same value write_time_if_set omits.
std::expected<ObjectState, std::string> parse_object_state(const Json& value) {
  StrictFields f(value, "ObjectState");
  ObjectState o;
  o.etag = f.text("etag");
  o.size = f.integer<std::uint64_t>("size");
  o.sha256 = f.nullable_text("sha256");
  o.layout = nested<CommittedLayout>(f, "layout", parse_committed_layout);
  o.mirror_file = f.nullable_text("mirror_file");
  o.facts = nested<std::optional<SessionFacts>>(f, "facts", session_facts_from_json);
  o.materialized_unix = f.number_or("materialized_unix", 0);
  return f.result(std::move(o));
}

// Unlike reclaim_due_unix, mtime is required; a missing mtime fails the record.
std::expected<UploadState, std::string> parse_upload_state(const Json& value) {
  StrictFields f(value, "UploadState");
  UploadState u;
  u.size = f.integer<std::uint64_t>("size");
  u.mtime = f.number("mtime");
  u.etag = f.text("etag");
  u.sha256 = f.nullable_text("sha256");
  u.layout = nested<CommittedLayout>(f, "layout", parse_committed_layout);
  u.reclaim_due_unix = f.number_or("reclaim_due_unix", 0);
  return f.result(std::move(u));
}

// Each entry of an entry map through read; one bad entry spoils the map.
template <typename T, typename Read>
std::map<std::string, T> read_entries(StrictFields& fields, std::string_view key, Read read) {
  std::map<std::string, T> entries;
  const Json* map = fields.required(key);
  // A missing or non-object map gives an empty result, and fields carries the failure to result.
  if (!map) return entries;
  if (!map->is_object()) {
    fields.wrong_type(key);
    return entries;
  }
  for (const auto& [name, value] : map->items()) {
    auto entry = read(value);
    if (!entry) {
      fields.fail(std::move(entry.error()));
      // The first bad entry passes its error to fields and empties the map, so the whole state is
      // unusable.
      return {};
    }
    // The tree builder has already merged repeated names, so each name arrives here only once.
    entries.emplace_hint(entries.end(), name, std::move(*entry));
  }
  return entries;
}

// Record writers: declared order, optional members only when set. The
// text is written directly: a busy mirror's state holds thousands of
// entries, and a value tree of them costs more than the text.
void write_layout(JsonWriter& out, const CommittedLayout& layout) {
  // An empty layout writes no key, which matches nested's default when the record is read back.
  if (layout.empty()) return;
  out.key("layout");
  out.begin_object();
  out.key("generation");
  out.number(layout.generation);
  out.key("segments");
  out.begin_array();
  for (const SegmentRef& segment : layout.segments) {
    out.begin_object();
    out.key("name");
    out.string(segment.name);
    out.key("size");
    out.number(segment.size);
    out.key("sha256");
    out.string(segment.sha256);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_text_if_set(JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  out.key(key);
  out.string(*text);
}

void write_time_if_set(JsonWriter& out, std::string_view key, double time) {
  // Zero means unset for every time written here, and number_or reads an omitted time back as 0.
  if (time == 0) return;
  out.key(key);
  out.number(time);
}

void write_object(JsonWriter& out, const ObjectState& o) {
  out.begin_object();
  out.key("etag");
  out.string(o.etag);
  out.key("size");
  out.number(o.size);
  write_text_if_set(out, "sha256", o.sha256);
  write_layout(out, o.layout);
  write_text_if_set(out, "mirror_file", o.mirror_file);
  if (o.facts) {
    out.key("facts");
    write_session_facts(out, o.facts);
  }
  write_time_if_set(out, "materialized_unix", o.materialized_unix);
  out.end_object();
}

void write_upload(JsonWriter& out, const UploadState& u) {
  out.begin_object();
  out.key("size");
  out.number(u.size);
  out.key("mtime");
  out.number(u.mtime);
  out.key("etag");
  out.string(u.etag);
  write_text_if_set(out, "sha256", u.sha256);
  write_layout(out, u.layout);
  write_time_if_set(out, "reclaim_due_unix", u.reclaim_due_unix);
  out.end_object();
}

template <typename T, typename Write>
void write_entries(JsonWriter& out, std::string_view key, const std::map<std::string, T>& entries,
                   Write write) {
  out.key(key);
  out.begin_object();
  // std::map iteration writes the entries sorted by their key bytes.
  for (const auto& [name, entry] : entries) {
    out.key(name);
    write(out, entry);
  }
  out.end_object();
}

}  // namespace

std::string object_key(std::string_view session_id) {
  std::string key;
  key.reserve(kKeyPrefix.size() + session_id.size() + kKeySuffix.size());
  key.append(kKeyPrefix).append(session_id).append(kKeySuffix);
  return key;
}

std::optional<std::string> object_key_session(std::string_view key) {
  // At least one character must sit between prefix and suffix, so "sessions/.jsonl" is rejected,
  // and so are overlapping matches. "sessions/ab.jsonl" gives "ab".
  if (key.size() <= kKeyPrefix.size() + kKeySuffix.size() || !key.starts_with(kKeyPrefix) ||
      !key.ends_with(kKeySuffix))
    return std::nullopt;
  return std::string(key.substr(kKeyPrefix.size(), key.size() - kKeyPrefix.size() - kKeySuffix.size()));
}

std::optional<std::string> recorded_mirror_file(const ObjectState& object) {
  // Any value that is not a plain file name counts as none, so a record cannot point outside its
  // directory.
  if (!object.mirror_file || !is_plain_file_name(*object.mirror_file)) return std::nullopt;
  return object.mirror_file;
}

std::expected<SyncState, std::string> parse_sync_state(std::string_view bytes) {
  // The parser takes a NUL for the end of the input; JSON never holds one.
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  Json root;
  StateTreeBuilder builder(root);
  // On failure the builder's problem holds either the duplicate-key message or the parser's
  // exception text.
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::unexpected(builder.problem());
  StrictFields f(root, "SyncState");
  SyncState state;
  // The version is read as an integer but any value is accepted; encode_sync_state stamps
  // kSyncStateVersion regardless.
  state.version = f.integer<std::uint32_t>("version");
  state.objects = read_entries<ObjectState>(f, "objects", parse_object_state);
  state.uploads = read_entries<UploadState>(f, "uploads", parse_upload_state);
  state.verified_marker_unix = f.number_or("verified_marker_unix", 0);
  return f.result(std::move(state));
}

std::optional<SyncState> read_sync_state(const std::filesystem::path& path) {
  // A state that cannot be used costs a fresh look at every object: the
  // next pass downloads or verifies again what it no longer knows it has.
  return or_absent(read_record_file(path, parse_sync_state));
}

std::string encode_sync_state(const SyncState& state) {
  JsonWriter out(2);
  out.begin_object();
  out.key("version");
  // state.version is ignored here: the writer always stamps the current version.
  out.number(std::uint64_t{kSyncStateVersion});
  write_entries(out, "objects", state.objects, write_object);
  write_entries(out, "uploads", state.uploads, write_upload);
  write_time_if_set(out, "verified_marker_unix", state.verified_marker_unix);
  out.end_object();
  return out.take();
}

Status write_sync_state(const std::filesystem::path& path, const SyncState& state) {
  // The file is replaced atomically with mode 0600, so a reader sees either the old text or the
  // new.
  return write_file_atomic(path, encode_sync_state(state), 0600);
}

}  // namespace korvel
