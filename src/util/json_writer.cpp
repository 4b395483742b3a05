/*
 * JsonWriter builds JSON text in one string buffer, using a stack of per-container flags to decide
 * whether a comma goes before the next value and whether a closing bracket needs its own indented
 * line. Every value call passes through before_value, which is skipped exactly once after key or
 * plain_key so that the member's value follows its colon. value walks a Json tree recursively and,
 * given a sink, hands the buffer out between members and elements once it holds 64 KiB; write_json
 * drives this and flushes the rest.
 */
#include "util/json_writer.hpp"

#include <charconv>

#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr std::size_t kSinkChunk = 64 * 1024;

}  // namespace

void JsonWriter::drain(const Sink& sink, Drain mode) {
  // WhenFull leaves a buffer under kSinkChunk in place, so every piece but the last is at least 64
  // KiB; an empty buffer is never handed to the sink.
  if (out_.empty() || (mode == Drain::WhenFull && out_.size() < kSinkChunk)) return;
  sink(out_);
  out_.clear();  // the buffer is kept for the next piece
}

void JsonWriter::value(const Json& v, const Sink* sink) {
  // Draining happens between members and elements, so one long string still enters the buffer
  // whole before it can be handed out.
  auto drained = [&] {
    if (sink) drain(*sink);
  };
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.items()) {
        key(name);
        value(member, sink);
        drained();
      }
      end_object();
      break;
    case Json::value_t::array:
      begin_array();
      for (const Json& element : v) {
        value(element, sink);
        drained();
      }
      end_array();
      break;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_unsigned:
      number(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      number(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      number(v.get<double>());
      break;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    // Null, binary and discarded values all fall here.
    default:
      null();
  }
}

void write_json(const Json& value, int indent, const JsonWriter::Sink& sink) {
  JsonWriter out(indent);
  // Room for one full piece plus slack, so the buffer rarely has to grow between drains.
  out.reserve(kSinkChunk + 4096);
  out.value(value, &sink);
  // All hands out the remainder, including a whole text shorter than 64 KiB.
  out.drain(sink, JsonWriter::Drain::All);
}

void JsonWriter::newline(std::size_t depth) {
  // A negative indent is the compact form: no line breaks and no indentation anywhere.
  if (indent_ < 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// At the top level nothing precedes a value. Inside a container a comma comes first unless it is
// still empty. The value then starts a line indented by the depth: in {"a": [1, 2]} with indent 2,
// the 2 gets ",\n" and four spaces, since two containers are open.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline(empty_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  // An empty container closes straight after its bracket, giving "{}" and "[]"; otherwise the
  // bracket goes on its own line at the outer depth.
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) newline(empty_.size());
  out_ += bracket;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  // Compact writes "a":1, pretty writes "a": 1.
  out_ += indent_ < 0 ? ":" : ": ";
  after_key_ = true;
}

void JsonWriter::plain_key(std::string_view name) {
  before_value();
  out_ += '"';
  out_ += name;
  out_ += indent_ < 0 ? "\":" : "\": ";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void JsonWriter::string_or_null(const std::optional<std::string>& text) {
  if (text)
    string(*text);
  else
    null();
}

void JsonWriter::number(std::uint64_t n) {
  before_value();
  char buf[24];
  // 24 bytes is enough for every 64-bit value, the longest being the 20 characters of
  // -9223372036854775808.
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(std::int64_t n) {
  before_value();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

void JsonWriter::number(double d) {
  before_value();
  // Going through the library makes float text, NaN and infinities match dump_compact exactly, at
  // the cost of a temporary Json for each number.
  out_ += json::dump_compact(Json(d));  // the library's own float form
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::quoted(std::string_view text) {
  // Most text (ids, hashes, times) is printable ASCII and goes out as it is.
  if (ascii::json_plain(text)) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return;
  }
  // The library writes the whole string, so its replacement of bad bytes matches dump exactly.
  if (!utf8::valid(text)) {  // replaced as the library replaces it
    out_ += json::dump_compact(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xf];
    }
  }
  out_.append(text.substr(plain));
  out_ += '"';
}

}  // namespace korvel
