#include "facts/assistant_text.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// A string value: where its bytes lie, and whether an escape needs decoding.
struct Span {
  std::string_view raw;
  bool escaped = false;
};

// One pass over a line that validates it as JSON and keeps the few strings
// asked for. Any fault, or anything it leaves to the full parser, stops it
// as unsure; the caller then asks that parser.
class Reader {
 public:
  explicit Reader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool unsure() const { return unsure_; }

  // The whole line: one object, white space around it.
  void line() {
    space();
    if (!expect('{')) return;
    object_members([this](std::string_view key) {
      if (key == "type") {
        top_type_.reset();
        Span s;
        if (peek('"')) {
          if (string(&s)) top_type_ = s;
        } else {
          value();
        }
      } else if (key == "message") {
        has_message_ = false;
        has_content_ = false;
        texts_.clear();
        if (peek('{')) {
          has_message_ = true;
          ++p_;
          nested([this] { message_members(); });
        } else {
          value();
        }
      } else {
        value();
      }
    });
    space();
    if (p_ != end_) fail();
  }

  std::optional<std::string> answer() const {
    if (!top_type_ || decode(*top_type_) != "assistant" || !has_message_ || !has_content_ || texts_.empty())
      return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i) out += '\n';
      out += decode(texts_[i]);
    }
    return out;
  }

 private:
  void fail() {
    unsure_ = true;
    p_ = end_;
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) {
    space();
    return p_ < end_ && *p_ == c;
  }
  bool expect(char c) {
    if (!peek(c)) {
      fail();
      return false;
    }
    ++p_;
    return true;
  }

  // Runs `inner` one level deeper; deeper than the parser allows is left
  // to it.
  template <typename F>
  void nested(F inner) {
    if (++depth_ > json::kMaxNesting) return fail();
    inner();
    --depth_;
  }

  // The members of an object whose '{' was read: each key is handed to
  // `member`, which reads its value. Keys with escapes are left to the parser.
  template <typename F>
  void object_members(F member) {
    if (peek('}')) {
      ++p_;
      return;
    }
    for (;;) {
      Span key;
      if (!peek('"') || !string(&key) || key.escaped) return fail();
      if (!expect(':')) return;
      member(key.raw);
      if (unsure_) return;
      if (peek(',')) {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }

  void message_members() {
    object_members([this](std::string_view key) {
      if (key != "content") return value();
      has_content_ = false;
      texts_.clear();
      if (!peek('[')) return value();
      has_content_ = true;
      ++p_;
      nested([this] { content_elements(); });
    });
  }

  void content_elements() {
    array_elements([this] {
      if (!peek('{')) return value();
      ++p_;
      nested([this] { element(); });
    });
  }

  // The elements of an array whose '[' was read, each read by `each`.
  template <typename F>
  void array_elements(F each) {
    if (peek(']')) {
      ++p_;
      return;
    }
    for (;;) {
      each();
      if (unsure_) return;
      if (peek(',')) {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  // One element of the content: kept when its last "type" is "text" and its
  // last "text" is a string.
  void element() {
    std::optional<Span> type, text;
    object_members([&](std::string_view key) {
      std::optional<Span>* slot = key == "type" ? &type : key == "text" ? &text : nullptr;
      if (!slot) return value();
      slot->reset();
      if (!peek('"')) return value();
      Span s;
      if (string(&s)) *slot = s;
    });
    if (!unsure_ && type && text && decode(*type) == "text") texts_.push_back(*text);
  }

  // Any value, checked and skipped.
  void value() {
    space();
    if (p_ >= end_) return fail();
    switch (*p_) {
      case '"': {
        Span s;
        string(&s);
        return;
      }
      case '{':
        ++p_;
        return nested([this] { object_members([this](std::string_view) { value(); }); });
      case '[':
        ++p_;
        return nested([this] { array_elements([this] { value(); }); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail();
    p_ += word.size();
  }

  // A number of the JSON grammar. One with an exponent or of more than 15
  // characters could overflow when read as a double, which the parser
  // refuses: those are left to it.
  void number() {
    const char* start = p_;
    auto digits = [this] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail();
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return fail();
    }
    if ((p_ < end_ && (*p_ == 'e' || *p_ == 'E')) || p_ - start > 15) return fail();
  }

  // A string whose opening quote is next: its raw bytes between the quotes.
  // Control characters, ill-formed UTF-8 and malformed escapes fail; so
  // does a \u escape of a lone surrogate, as the parser refuses those.
  bool string(Span* out) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    while (p_ < end_) {
      p_ = plain_run_end(p_, end_);
      if (p_ >= end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        const std::size_t n =
            utf8::sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) break;
        p_ += n;
        continue;
      }
      if (c == '"') {
        *out = Span{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
        ++p_;
        return true;
      }
      if (c < 0x20) break;
      if (c != '\\') {
        ++p_;
        continue;
      }
      escaped = true;
      if (++p_ >= end_) break;
      const char e = *p_++;
      if (e == 'u') {
        std::uint32_t unit = 0;
        if (!hex4(&unit)) break;
        if (unit >= 0xDC00 && unit <= 0xDFFF) break;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') break;
          p_ += 2;
          if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) break;
        }
      } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                   e == 't')) {
        break;
      }
    }
    fail();
    return false;
  }

  // The first byte from p on that ends, escapes or breaks a string's plain
  // run (see plain8), or a byte of the last few when there is none before.
  static const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Compared as signed, the bytes from 0x80 are below the space too.
      const __m128i special = _mm_or_si128(
          _mm_cmplt_epi8(b, space), _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
      if (const auto found = static_cast<unsigned>(_mm_movemask_epi8(special)))
        return p + __builtin_ctz(found);
    }
#endif
    while (end - p >= 8 && plain8(p)) p += 8;
    return p;
  }

  // Whether none of 8 bytes ends, escapes or breaks a string's plain run:
  // no quote, backslash, control character or non-ASCII byte.
  static bool plain8(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    return ((x & kHighs) | below_space | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\'))) == 0;
  }

  bool hex4(std::uint32_t* unit) {
    if (end_ - p_ < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *unit = v;
    return true;
  }

  // The string a checked span stands for.
  static std::string decode(const Span& s) {
    if (!s.escaped) return std::string(s.raw);
    std::string out;
    out.reserve(s.raw.size());
    for (std::size_t i = 0; i < s.raw.size();) {
      const std::size_t slash = s.raw.find('\\', i);
      out.append(s.raw.substr(i, slash - i));
      if (slash == std::string_view::npos) break;
      i = slash + 1;
      const char e = s.raw[i++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex_at(s.raw, i);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex_at(s.raw, i + 2) - 0xDC00);
            i += 6;
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:  // '"', '\\' and '/' stand for themselves
          out += e;
      }
    }
    return out;
  }

  static std::uint32_t hex_at(std::string_view s, std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = s[k];
      v = (v << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  const char* p_;
  const char* end_;
  int depth_ = 1;
  bool unsure_ = false;
  std::optional<Span> top_type_;
  bool has_message_ = false;
  bool has_content_ = false;
  std::vector<Span> texts_;
};

}  // namespace

AssistantTextRead read_assistant_text(std::string_view line) {
  // The parser skips a byte order mark.
  if (line.starts_with("\xEF\xBB\xBF")) return {};
  Reader reader(line);
  reader.line();
  if (reader.unsure()) return {};
  return {AssistantTextRead::Outcome::Text, reader.answer()};
}

}  // namespace korvel
