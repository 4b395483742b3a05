/*
 * Wraps nlohmann::json with stricter parsing and streamed writing. parse_impl first rejects raw
 * NUL bytes, then uses nesting_within to reject input nested deeper than kMaxNesting, before the
 * library reads the text. It then parses with a DuplicateGuard callback, so a repeated key becomes
 * an error instead of keeping the last value. Output goes either through dump or through the
 * library's serializer into ChunkedOutput, which hands the sink the text in chunks.
 * write_text_as_string puts EscapedOutput in front of ChunkedOutput so that JSON text becomes a
 * single string literal. The getters read typed fields and fall back for missing or mistyped
 * members.
 */
#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace korvel::json {
namespace {

// Tracks the keys of every open object while the parser runs, so that a
// repeated key can be refused (the library itself keeps the last one).
template <typename J>
struct DuplicateGuard {
  // One key set for each object currently open, innermost last; it is a stack because objects
  // nest.
  std::vector<std::set<std::string>> open;
  // Only the first repeated key is kept, for the error message.
  std::string duplicate;
  bool found = false;

  // At a key event, parsed holds the key string, and a failed insert into the innermost set means
  // the key repeats in that object. Every event returns true, so the library keeps every value:
  // the guard only records, and parse_impl decides.
  bool operator()(int /*depth*/, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && !open.back().insert(parsed.template get<std::string>()).second) {
          if (!found) duplicate = parsed.template get<std::string>();
          found = true;
        }
        break;
      default:
        break;
    }
    return true;
  }
};

template <typename J>
std::expected<J, std::string> parse_impl(std::string_view text) {
  // The library takes a NUL byte for the end of the input, so anything
  // after one would go unread. Valid JSON never holds a raw NUL.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte at offset " + std::to_string(nul));
  // Checked on the raw text first, before the library's recursive parser descends into it.
  if (!nesting_within(text, kMaxNesting))
    return std::unexpected("nested deeper than " + std::to_string(kMaxNesting) + " levels");
  DuplicateGuard<J> guard;
  try {
    J value = J::parse(
        text.begin(), text.end(),
        [&guard](int d, typename J::parse_event_t e, J& p) { return guard(d, e, p); },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    // The library accepted the input and kept the last value for the repeated key; the guard's
    // record turns that into an error here.
    if (guard.found) return std::unexpected("duplicate key \"" + guard.duplicate + "\"");
    return value;
  } catch (const typename J::exception& e) {
    // Library parse errors come back as its message rather than as an exception.
    return std::unexpected(std::string(e.what()));
  }
}

template <typename J>
std::string dump_impl(const J& value, int indent) {
  // error_handler_t::replace writes invalid UTF-8 inside strings as U+FFFD instead of throwing. An
  // indent of -1 gives compact output.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// The library's writer hands its output here; it goes on in chunks.
class ChunkedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit ChunkedOutput(const std::function<void(std::string_view)>& sink) : sink_(sink) {
    buf_.reserve(kWriteChunk);
  }
  void write_character(char c) override {
    buf_.push_back(c);
    if (buf_.size() == kWriteChunk) flush();
  }
  void write_characters(const char* s, std::size_t length) override {
    while (length > 0) {
      // Fills the buffer up to kWriteChunk and flushes each time it is full, so a long write is
      // split across several sink calls. If kWriteChunk were 16 and 10 bytes were buffered, a
      // 20-byte write would add 6, flush, and then buffer 14.
      std::size_t n = std::min(length, kWriteChunk - buf_.size());
      buf_.append(s, n);
      s += n;
      length -= n;
      if (buf_.size() == kWriteChunk) flush();
    }
  }
  void flush() {
    // The view handed to the sink is valid only during that call, because the buffer is cleared
    // right after it.
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  // A reference, so the sink must outlive this object.
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
};

// Escapes JSON text as the body of a JSON string. The writer's own output
// holds no control character but the line feeds of pretty printing: its
// strings carry theirs escaped already.
class EscapedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapedOutput(ChunkedOutput& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // plain marks where the current unescaped run starts, and runs are forwarded whole between
    // escapes. For example, a"b is written as a, then \", then b.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const char* escaped = s[i] == '"' ? "\\\"" : s[i] == '\\' ? "\\\\" : s[i] == '\n' ? "\\n" : nullptr;
      if (!escaped) continue;
      out_.write_characters(s + plain, i - plain);
      out_.write_characters(escaped, 2);
      plain = i + 1;
    }
    out_.write_characters(s + plain, length - plain);
  }

 private:
  ChunkedOutput& out_;
};

template <typename Adapter>
void serialize(const Json& value, std::shared_ptr<Adapter> out, int indent) {
  // An indent of 0 or more selects pretty printing with that many spaces. An indent of -1 selects
  // compact output, with the width clamped to 0.
  nlohmann::detail::serializer<Json>(std::move(out), ' ', Json::error_handler_t::replace)
      .dump(value, indent >= 0, false, static_cast<unsigned>(std::max(indent, 0)));
}

}  // namespace

void write_compact(const Json& value, const std::function<void(std::string_view)>& sink) {
  // The serializer takes its output adapter by shared_ptr; out stays reachable here for the final
  // flush.
  auto out = std::make_shared<ChunkedOutput>(sink);
  serialize(value, out, -1);
  // The last characters may still sit in the buffer, short of a full chunk.
  out->flush();
}

void write_text_as_string(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                          const std::function<void(std::string_view)>& sink) {
  // Both adapters live on the stack, so the callback passed to write must not be kept past this
  // call.
  ChunkedOutput out(sink);
  EscapedOutput escaped(out);
  out.write_character('"');
  // Each piece that write produces is escaped as it arrives, so the sink gets one string literal
  // without the whole text ever being held. For example, {"a":1} arrives as "{\"a\":1}".
  write([&escaped](std::string_view piece) { escaped.write_characters(piece.data(), piece.size()); });
  out.write_character('"');
  out.flush();
}

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  // Only depth is tracked here: closers just decrement, and mismatched brackets are left to the
  // parser.
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: find its closing quote, one not escaped by an odd
      // run of backslashes.
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!q) return true;  // unterminated; the parser refuses it
        const char* b = q;
        while (b > p && b[-1] == '\\') --b;
        p = q + 1;
        if ((q - b) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::expected<Json, std::string> parse(std::string_view text) { return parse_impl<Json>(text); }
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  return parse_impl<OrderedJson>(text);
}

std::string dump_compact(const Json& value) { return dump_impl(value, -1); }
std::string dump_pretty(const Json& value) { return dump_impl(value, 2); }
std::string dump_compact(const OrderedJson& value) { return dump_impl(value, -1); }
std::string dump_pretty(const OrderedJson& value) { return dump_impl(value, 2); }

// A non-object and a missing key both give nullptr, so callers need not check the type first.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string get_string(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = find(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> get_optional_string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> get_nonempty_string(const Json& object, std::string_view key) {
  auto s = get_optional_string(object, key);
  // An empty string counts as absent.
  if (s && s->empty()) return std::nullopt;
  return s;
}

bool get_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = find(object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::uint64_t get_count(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  // A missing key and a value for which as_integer gives nothing both yield 0.
  return v ? as_integer<std::uint64_t>(*v).value_or(0) : 0;
}

double get_number(const Json& object, std::string_view key, double fallback) {
  const Json* v = find(object, key);
  // Any JSON number, integer or not, is read as a double.
  return v && v->is_number() ? v->get<double>() : fallback;
}

std::vector<std::string> get_string_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  // Elements that are not strings are skipped without being reported.
  for (const Json& e : get_array(object, key))
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const Json& get_object(const Json& object, std::string_view key) {
  // A static empty object, so a reference can still be returned for an absent or mistyped member,
  // and that reference stays valid for the program's whole run.
  static const Json kEmpty = Json::object();
  const Json* v = find(object, key);
  return v && v->is_object() ? *v : kEmpty;
}

const Json& get_array(const Json& object, std::string_view key) {
  // The same static fallback for arrays, which lets callers loop over the result without checking
  // it.
  static const Json kEmpty = Json::array();
  const Json* v = find(object, key);
  return v && v->is_array() ? *v : kEmpty;
}

}  // namespace korvel::json
