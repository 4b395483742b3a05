#include "doorway/handoff.hpp"

#include <iterator>
#include <map>
#include <set>

#include "util/encoding.hpp"
#include "util/json_writer.hpp"
#include "util/strict_fields.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// ---- writing ----

void write_identity(JsonWriter& w, const FileIdentity& id) {
  w.begin_object();
  w.plain_key("dev");
  w.number(id.dev);
  w.plain_key("ino");
  w.number(id.ino);
  w.plain_key("size");
  w.number(id.size);
  w.plain_key("ctime");
  w.number(id.ctime);
  w.plain_key("ctime_nsec");
  w.number(id.ctime_nsec);
  w.end_object();
}

void write_registration(JsonWriter& w, const HandoffRegistration& r) {
  w.begin_object();
  w.plain_key("pid");
  w.number(std::uint64_t{r.pid});
  w.plain_key("started");
  w.string(r.started);
  w.plain_key("program");
  w.string(r.program);
  w.plain_key("label");
  w.string_or_null(r.label);
  w.plain_key("label_explicit");
  w.boolean(r.label_explicit);
  w.plain_key("previous_build");
  w.string(r.previous_build);
  w.plain_key("refresh_count");
  w.number(std::uint64_t{r.refresh_count});
  w.plain_key("binding");
  if (r.binding) {
    w.begin_object();
    w.plain_key("lifecycle_id");
    w.string(r.binding->lifecycle_id);
    w.plain_key("claimed_at_unix");
    w.number(r.binding->claimed_at);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_connection(JsonWriter& w, const Connection& c) {
  w.begin_object();
  w.plain_key("initialized");
  w.boolean(c.initialized);
  w.plain_key("protocol_version");
  w.string_or_null(c.protocol_version);
  w.plain_key("client_name");
  w.string_or_null(c.client_name);
  w.plain_key("client_wording");
  w.string_or_null(c.client_wording);
  w.end_object();
}

// ---- reading ----

// Counts the bytes the parser has taken, so each event can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* taken)
      : at_(at), begin_(begin), taken_(taken) {}
  reference operator*() const {
    *taken_ = static_cast<std::size_t>(at_ - begin_) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++at_;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* taken_;
};

// A parsed document with the byte offset at which each value ends, keyed
// by its path ("" the root, "/image/source" a nested member), so a field
// problem found after parsing can still be placed in the text.
struct Located {
  Json value;
  std::map<std::string, std::size_t> ends;
};

struct LocateFailure {
  std::string message;
  std::string path;  // the innermost object open where it was found
  std::size_t offset = 0;
};

// Builds the value through the library's own tree builder and notes where
// each value ends; refuses a member given twice in any object.
class LocatingHandler {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  LocatingHandler(Json& root, const std::size_t& taken) : dom_(root, false), taken_(taken) {}

  bool null() { return scalar(dom_.null()); }
  bool boolean(bool b) { return scalar(dom_.boolean(b)); }
  bool number_integer(Json::number_integer_t n) { return scalar(dom_.number_integer(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return scalar(dom_.number_unsigned(n)); }
  bool number_float(Json::number_float_t n, const Json::string_t& s) {
    return scalar(dom_.number_float(n, s));
  }
  bool string(Json::string_t& s) { return scalar(dom_.string(s)); }
  bool binary(Json::binary_t& b) { return scalar(dom_.binary(b)); }
  bool start_object(std::size_t n) {
    frames_.push_back(Frame{child_path(), true, {}, {}});
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      failure_ = LocateFailure{"duplicate field `" + k + "`", f.path, taken_};
      return false;
    }
    f.key = k;
    return dom_.key(k);
  }
  bool end_object() { return close(dom_.end_object()); }
  bool start_array(std::size_t n) {
    frames_.push_back(Frame{child_path(), false, {}, {}});
    return dom_.start_array(n);
  }
  bool end_array() { return close(dom_.end_array()); }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // The library's text leads with its own tags and position.
    if (auto colon = message.find(": ");
        message.find("parse error") != std::string::npos && colon != std::string::npos)
      message = message.substr(colon + 2);
    failure_ = LocateFailure{message, innermost_object(), at > 0 ? at - 1 : 0};
    return false;
  }

  std::map<std::string, std::size_t> ends;
  std::optional<LocateFailure> failure_;

 private:
  struct Frame {
    std::string path;
    bool object = true;
    std::string key;
    std::set<std::string> keys;
    std::size_t index = 0;
  };

  std::string child_path() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    return f.path + "/" + (f.object ? f.key : std::to_string(f.index++));
  }
  bool scalar(bool ok) {
    ends[child_path()] = taken_;
    return ok;
  }
  bool close(bool ok) {
    ends[frames_.back().path] = taken_;
    frames_.pop_back();
    return ok;
  }
  std::string innermost_object() const {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
      if (f->object) return f->path;
    return "";
  }

  Dom dom_;
  const std::size_t& taken_;
  std::vector<Frame> frames_;
};

std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The record expected at a path, for the texts: the innermost known one.
using RecordNames = std::map<std::string, std::string_view>;

std::string_view record_at(const RecordNames& names, std::string path) {
  for (;;) {
    if (auto it = names.find(path); it != names.end()) return it->second;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return names.at("");
    path.resize(slash);
  }
}

std::expected<Located, std::string> locate(std::string_view text, const RecordNames& names) {
  if (!json::nesting_within(text, json::kMaxNesting))
    return std::unexpected("nested deeper than " + std::to_string(json::kMaxNesting) +
                           " levels, expected struct " + std::string(names.at("")) + position(text, 0));
  // The library ends its input at a NUL byte outside a string; what follows
  // one would go unread.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte, expected struct " + std::string(names.at("")) + position(text, nul));
  Located doc;
  std::size_t taken = 0;
  LocatingHandler handler(doc.value, taken);
  const char* begin = text.data();
  Json::sax_parse(CountingIterator(begin, begin, &taken),
                  CountingIterator(begin + text.size(), begin, &taken), &handler,
                  nlohmann::detail::input_format_t::json, true, false);
  if (handler.failure_) {
    const LocateFailure& f = *handler.failure_;
    std::string message = f.message;
    if (message.rfind("duplicate field", 0) != 0)
      message += ", expected struct " + std::string(record_at(names, f.path));
    return std::unexpected(message + position(text, f.offset));
  }
  doc.ends = std::move(handler.ends);
  return doc;
}

// Reads the records of one located document with the strict field reader,
// placing the first problem at the value or object it concerns.
class RecordReader {
 public:
  RecordReader(std::string_view text, const Located& doc) : text_(text), doc_(doc) {}

  // The record at path (v its value, nullptr: absent) through read(fields).
  template <typename T, typename Read>
  std::expected<T, std::string> record(const Json* v, const std::string& path, std::string_view name,
                                       Read read) {
    if (!v) return T{};
    StrictFields fields(*v, name);
    T out = read(fields, path);
    if (fields.ok()) return out;
    if (placed_) return std::unexpected(fields.error());
    placed_ = true;
    return std::unexpected(place(fields.error(), path, name));
  }

 private:
  std::string place(const std::string& error, const std::string& path, std::string_view name) const {
    std::string at = path;
    std::string message = error;
    if (error.rfind("invalid type for field `", 0) == 0) {
      const auto open = error.find('`'), close = error.find('`', open + 1);
      at = path + "/" + error.substr(open + 1, close - open - 1);
      message += " of struct " + std::string(name);
    }
    auto end = doc_.ends.find(at);
    // The column of the value's (or object's) last character.
    return message + position(text_, end == doc_.ends.end() || end->second == 0 ? 0 : end->second - 1);
  }

  std::string_view text_;
  const Located& doc_;
  bool placed_ = false;
};

const RecordNames kHandoffRecords = {
    {"", "Handoff"},
    {"/registration", "HandoffRegistration"},
    {"/registration/binding", "HandoffBinding"},
    {"/connection", "Connection"},
    {"/image", "HandoffImage"},
    {"/image/source", "FileIdentity"},
};
const RecordNames kProbeRecords = {{"", "ProbeAnswer"}};

bool has_non_white_space(std::string_view text) { return !trim_white_space(text).empty(); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::string handoff_json(const Handoff& h) {
  JsonWriter w(-1);
  w.begin_object();
  w.plain_key("format");
  w.number(std::uint64_t{h.format});
  w.plain_key("registration");
  write_registration(w, h.registration);
  w.plain_key("connection");
  write_connection(w, h.connection);
  w.plain_key("image");
  w.begin_object();
  w.plain_key("build_id");
  w.string(h.image.build_id);
  w.plain_key("source");
  write_identity(w, h.image.source);
  w.end_object();
  w.plain_key("pending");
  w.string(h.pending);
  w.end_object();
  return w.take();
}

std::string probe_answer_json(const ProbeAnswer& a) {
  JsonWriter w(-1);
  w.begin_object();
  w.plain_key("handoff");
  w.number(std::uint64_t{a.handoff});
  w.plain_key("resume_ok");
  w.boolean(a.resume_ok);
  w.plain_key("build_id");
  w.string(a.build_id);
  w.plain_key("version");
  w.string(a.version);
  w.plain_key("protocols");
  w.begin_array();
  for (const std::string& p : a.protocols) w.string(p);
  w.end_array();
  w.plain_key("surface");
  w.string(a.surface);
  w.end_object();
  return w.take();
}

std::expected<Handoff, std::string> decode_handoff(std::string_view text) {
  auto doc = locate(text, kHandoffRecords);
  if (!doc) return std::unexpected(doc.error());
  RecordReader reader(text, *doc);
  auto read_identity = [](StrictFields& f, const std::string&) {
    FileIdentity id;
    id.dev = f.integer<std::uint64_t>("dev");
    id.ino = f.integer<std::uint64_t>("ino");
    id.size = f.integer<std::uint64_t>("size");
    id.ctime = f.integer<std::int64_t>("ctime");
    id.ctime_nsec = f.integer<std::int64_t>("ctime_nsec");
    return id;
  };
  auto read_binding = [](StrictFields& f, const std::string&) {
    HandoffBinding b;
    b.lifecycle_id = f.text("lifecycle_id");
    b.claimed_at = f.number("claimed_at_unix");
    return b;
  };
  auto read_registration = [&](StrictFields& f, const std::string& path) {
    HandoffRegistration r;
    r.pid = f.integer<std::uint32_t>("pid");
    r.started = f.text("started");
    r.program = f.text("program");
    r.label = f.nullable_text("label");
    r.label_explicit = f.flag("label_explicit");
    r.previous_build = f.text("previous_build");
    r.refresh_count = f.integer<std::uint32_t>("refresh_count");
    if (const Json* b = f.nullable("binding"))
      r.binding = f.take(reader.record<HandoffBinding>(b, path + "/binding", "HandoffBinding", read_binding));
    return r;
  };
  auto read_connection = [](StrictFields& f, const std::string&) {
    Connection c;
    c.initialized = f.flag("initialized");
    c.protocol_version = f.nullable_text("protocol_version");
    c.client_name = f.nullable_text("client_name");
    c.client_wording = f.nullable_text("client_wording");
    return c;
  };
  auto read_image = [&](StrictFields& f, const std::string& path) {
    HandoffImage i;
    i.build_id = f.text("build_id");
    i.source = f.take(
        reader.record<FileIdentity>(f.required("source"), path + "/source", "FileIdentity", read_identity));
    return i;
  };
  return reader.record<Handoff>(&doc->value, "", "Handoff", [&](StrictFields& f, const std::string&) {
    Handoff h;
    h.format = f.integer<std::uint32_t>("format");
    h.registration = f.take(reader.record<HandoffRegistration>(f.required("registration"), "/registration",
                                                               "HandoffRegistration", read_registration));
    h.connection = f.take(
        reader.record<Connection>(f.required("connection"), "/connection", "Connection", read_connection));
    h.image = f.take(reader.record<HandoffImage>(f.required("image"), "/image", "HandoffImage", read_image));
    h.pending = f.text("pending");
    return h;
  });
}

std::expected<ProbeAnswer, std::string> decode_probe_answer(std::string_view text) {
  auto doc = locate(text, kProbeRecords);
  if (!doc) return std::unexpected(doc.error());
  RecordReader reader(text, *doc);
  return reader.record<ProbeAnswer>(&doc->value, "", "ProbeAnswer", [](StrictFields& f, const std::string&) {
    ProbeAnswer a;
    a.handoff = f.integer<std::uint32_t>("handoff");
    a.resume_ok = f.flag("resume_ok");
    a.build_id = f.text("build_id");
    a.version = f.text("version");
    if (const Json* list = f.array("protocols")) {
      for (const Json& p : *list) {
        if (!p.is_string()) {
          f.wrong_type("protocols");
          break;
        }
        a.protocols.push_back(p.get<std::string>());
      }
    }
    a.surface = f.text("surface");
    return a;
  });
}

std::expected<Handoff, std::string> parse_handoff(std::string_view text) {
  auto decoded = decode_handoff(text);
  if (!decoded) return std::unexpected("not a handoff document: " + decoded.error());
  const Handoff& h = *decoded;
  if (h.format != kHandoffFormat)
    return std::unexpected("handoff format " + std::to_string(h.format) +
                           " is not the format this build accepts (" + std::to_string(kHandoffFormat) + ")");
  if (h.registration.pid == 0 || !has_non_white_space(h.registration.started))
    return std::unexpected("the handoff names no process");
  if (h.registration.program.empty() || h.registration.program.front() != '/')
    return std::unexpected("the handoff's program path is not absolute");
  if (h.registration.binding && !has_non_white_space(h.registration.binding->lifecycle_id))
    return std::unexpected("the handoff's lifecycle binding names no lifecycle");
  if (!is_sha256_hex(h.image.build_id)) return std::unexpected("the handoff's image hash is not a SHA-256");
  if (auto pending = encoding::base64_decode_canonical(h.pending); !pending)
    return std::unexpected("the pending bytes are not base64: " + pending.error());
  return decoded;
}

std::string finish_sha256_hex(Hasher& state) { return state.finish_hex(); }

}  // namespace korvel
