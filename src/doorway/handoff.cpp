/*
 * Encodes and decodes the two self-refresh JSON records. The encoders write each member in a fixed
 * order through JsonWriter, with nested records written inline or by small helpers. Decoding first
 * runs locate, which rejects NUL bytes and parses with positions, naming the record expected at
 * the failing JSON pointer through a RecordNames table. A RecordReader then reads each record with
 * StrictFields, nesting one record call per sub-object, so the first problem is placed once at the
 * innermost value. parse_handoff finally checks the decoded fields' meaning, one check after
 * another.
 */
#include "doorway/handoff.hpp"

#include <map>

#include "util/encoding.hpp"
#include "util/json_writer.hpp"
#include "util/located_json.hpp"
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

// "binding" is always written, as null when absent, so the decoder's nullable read sees an
// explicit null.
void write_registration(JsonWriter& w, const HandoffRegistration& r) {
  w.begin_object();
  w.plain_key("pid");
  // The braced uint64_t conversion widens the 32-bit pid to the writer's number type without
  // narrowing.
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

// " at line L column C" of the byte at offset (the end of the text past it),
// its column counted from 1.
std::string at_byte(std::string_view text, std::size_t offset) {
  TextPosition position = position_after(text, offset);
  ++position.column;
  return at_line_column(position);
}

// The record expected at a JSON pointer, for the texts: the innermost known one.
using RecordNames = std::map<std::string, std::string_view>;

// Walks up the pointer until a known record matches. For example,
// "/registration/binding/lifecycle_id" strips to "/registration/binding" and gives HandoffBinding,
// while "/pending" strips to "" and gives Handoff. Both tables hold "", so the final at("") always
// finds an entry.
std::string_view record_at(const RecordNames& names, std::string path) {
  for (;;) {
    if (auto it = names.find(path); it != names.end()) return it->second;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return names.at("");
    path.resize(slash);
  }
}

std::expected<LocatedJson, std::string> locate(std::string_view text, const RecordNames& names) {
  // The parser ends its input at a NUL byte outside a string; what follows
  // one would go unread.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte, expected struct " + std::string(names.at("")) + at_byte(text, nul));
  auto doc = parse_located(text);
  if (doc) return std::move(*doc);
  const JsonTextProblem& p = doc.error();
  const std::string expected = "expected struct " + std::string(record_at(names, p.object));
  // A too-deep text is reported at its first byte. A duplicate keeps the parser's own message at
  // its read offset. A syntax error is reported at the last byte read, which is the byte before
  // p.read, clamped to 0.
  switch (p.kind) {
    case JsonTextProblem::Kind::TooDeep:
      return std::unexpected("nested deeper than " + std::to_string(json::kMaxNesting) + " levels, " +
                             expected + at_byte(text, 0));
    case JsonTextProblem::Kind::Duplicate:
      return std::unexpected(p.message + at_byte(text, p.read));
    case JsonTextProblem::Kind::Syntax:
      break;
  }
  return std::unexpected(p.message + ", " + expected + at_byte(text, p.read > 0 ? p.read - 1 : 0));
}

// Reads the records of one located document with the strict field reader,
// placing the first problem at the value or object it concerns.
class RecordReader {
 public:
  // Keeps references only: the text and the located document must outlive the reader.
  RecordReader(std::string_view text, const LocatedJson& doc) : text_(text), doc_(doc) {}

  // The record v (nullptr: absent) through read(fields).
  template <typename T, typename Read>
  std::expected<T, std::string> record(const Json* v, std::string_view name, Read read) {
    // A null pointer yields a default-constructed T and no error of its own.
    if (!v) return T{};
    StrictFields fields(*v, name);
    T out = read(fields);
    if (fields.ok()) return out;
    // Once an inner record has placed its problem, each enclosing record returns that text
    // unchanged, so the location is appended once and points at the innermost failing value.
    if (placed_) return std::unexpected(fields.error());
    placed_ = true;
    std::string message = fields.error();
    // A mistyped-field message gets the record's name added, so the text says which struct the
    // field belongs to.
    if (mistyped_field(message)) message += " of struct " + std::string(name);
    // The column of the value's (or object's) last byte.
    const std::size_t end = doc_.end_of_problem(*v, fields.error());
    // end_of_problem is one past the value; stepping back one byte gives its last byte, and an
    // offset of 0 stays 0.
    return std::unexpected(message + at_byte(text_, end == 0 ? 0 : end - 1));
  }

 private:
  std::string_view text_;
  const LocatedJson& doc_;
  bool placed_ = false;
};

// Built at first use, not at every process's start.
const RecordNames& handoff_records() {
  // A function-local static is initialised once, on first call, and C++ makes that initialisation
  // thread-safe. Its keys are JSON pointers into the handoff.
  static const RecordNames names = {
      {"", "Handoff"},
      {"/registration", "HandoffRegistration"},
      {"/registration/binding", "HandoffBinding"},
      {"/connection", "Connection"},
      {"/image", "HandoffImage"},
      {"/image/source", "FileIdentity"},
  };
  return names;
}
const RecordNames& probe_records() {
  static const RecordNames names = {{"", "ProbeAnswer"}};
  return names;
}

bool has_non_white_space(std::string_view text) { return !trim_white_space(text).empty(); }

// Exactly 64 hex digits of either case; any other length is refused before the scan.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::string encode_handoff(const Handoff& h) {
  JsonWriter w(-1);
  // The top-level members follow Handoff's declared order. The image object is written inline
  // here, since it has no writer of its own.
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

std::string encode_probe_answer(const ProbeAnswer& a) {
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
  // The protocols are written in vector order; an empty vector gives [].
  for (const std::string& p : a.protocols) w.string(p);
  w.end_array();
  w.plain_key("surface");
  w.string(a.surface);
  w.end_object();
  return w.take();
}

namespace {

// Decode only; parse_handoff validates what this gives.
std::expected<Handoff, std::string> decode_handoff(std::string_view text) {
  // The lambdas capture the one reader by reference, so every nested record shares its placed_
  // flag, and only the first problem gets a position.
  auto doc = locate(text, handoff_records());
  if (!doc) return std::unexpected(doc.error());
  RecordReader reader(text, *doc);
  auto read_identity = [](StrictFields& f) {
    FileIdentity id;
    id.dev = f.integer<std::uint64_t>("dev");
    id.ino = f.integer<std::uint64_t>("ino");
    id.size = f.integer<std::uint64_t>("size");
    id.ctime = f.integer<std::int64_t>("ctime");
    id.ctime_nsec = f.integer<std::int64_t>("ctime_nsec");
    return id;
  };
  auto read_binding = [](StrictFields& f) {
    HandoffBinding b;
    b.lifecycle_id = f.text("lifecycle_id");
    b.claimed_at = f.number("claimed_at_unix");
    return b;
  };
  auto read_registration = [&](StrictFields& f) {
    HandoffRegistration r;
    r.pid = f.integer<std::uint32_t>("pid");
    r.started = f.text("started");
    r.program = f.text("program");
    r.label = f.nullable_text("label");
    r.label_explicit = f.flag("label_explicit");
    r.previous_build = f.text("previous_build");
    r.refresh_count = f.integer<std::uint32_t>("refresh_count");
    // A null binding leaves the optional empty; a present one is read as its own record and taken
    // into the registration's fields.
    if (const Json* b = f.nullable("binding"))
      r.binding = f.take(reader.record<HandoffBinding>(b, "HandoffBinding", read_binding));
    return r;
  };
  auto read_connection = [](StrictFields& f) {
    Connection c;
    c.initialized = f.flag("initialized");
    c.protocol_version = f.nullable_text("protocol_version");
    c.client_name = f.nullable_text("client_name");
    c.client_wording = f.nullable_text("client_wording");
    return c;
  };
  auto read_image = [&](StrictFields& f) {
    HandoffImage i;
    i.build_id = f.text("build_id");
    // source is required: the image cannot be read without its FileIdentity object.
    i.source = f.take(reader.record<FileIdentity>(f.required("source"), "FileIdentity", read_identity));
    return i;
  };
  return reader.record<Handoff>(&doc->value(), "Handoff", [&](StrictFields& f) {
    Handoff h;
    h.format = f.integer<std::uint32_t>("format");
    h.registration = f.take(reader.record<HandoffRegistration>(f.required("registration"),
                                                               "HandoffRegistration", read_registration));
    h.connection = f.take(reader.record<Connection>(f.required("connection"), "Connection", read_connection));
    h.image = f.take(reader.record<HandoffImage>(f.required("image"), "HandoffImage", read_image));
    h.pending = f.text("pending");
    return h;
  });
}

}  // namespace

std::expected<ProbeAnswer, std::string> parse_probe_answer(std::string_view text) {
  auto doc = locate(text, probe_records());
  if (!doc) return std::unexpected(doc.error());
  RecordReader reader(text, *doc);
  return reader.record<ProbeAnswer>(&doc->value(), "ProbeAnswer", [](StrictFields& f) {
    ProbeAnswer a;
    a.handoff = f.integer<std::uint32_t>("handoff");
    a.resume_ok = f.flag("resume_ok");
    a.build_id = f.text("build_id");
    a.version = f.text("version");
    a.protocols = f.texts("protocols");
    a.surface = f.text("surface");
    return a;
  });
}

// Checks run in a fixed order, and the first to fail returns its text. Decoding problems are
// prefixed to set them apart from validation failures.
std::expected<Handoff, std::string> parse_handoff(std::string_view text) {
  auto decoded = decode_handoff(text);
  if (!decoded) return std::unexpected("not a handoff document: " + decoded.error());
  const Handoff& h = *decoded;
  if (h.format != kHandoffFormat)
    return std::unexpected("handoff format " + std::to_string(h.format) +
                           " is not the format this build accepts (" + std::to_string(kHandoffFormat) + ")");
  // A pid of 0, or a start text that is empty or only white space, is refused.
  if (h.registration.pid == 0 || !has_non_white_space(h.registration.started))
    return std::unexpected("the handoff names no process");
  // "Absolute" is checked only as a leading '/'.
  if (h.registration.program.empty() || h.registration.program.front() != '/')
    return std::unexpected("the handoff's program path is not absolute");
  if (h.registration.binding && !has_non_white_space(h.registration.binding->lifecycle_id))
    return std::unexpected("the handoff's lifecycle binding names no lifecycle");
  if (!is_sha256_hex(h.image.build_id)) return std::unexpected("the handoff's image hash is not a SHA-256");
  // pending is decoded only to prove it is canonical base64; the decoded bytes are discarded here.
  if (auto pending = encoding::base64_decode_canonical(h.pending); !pending)
    return std::unexpected("the pending bytes are not base64: " + pending.error());
  return decoded;
}

std::string finish_sha256_hex(Hasher& state) { return state.finish_hex(); }

}  // namespace korvel
