/*
 * Prepares text from outside for a terminal in one pass over UTF-8 sequences. sequence_length
 * measures each sequence, code_point decodes it and hidden tests it. The sequence is then copied,
 * replaced with U+FFFD (display_text) or written as an escape (quote_text). Both functions share
 * hidden, so quote_text escapes exactly the characters that display_text replaces.
 */
#include "util/display.hpp"

#include <cstdint>
#include <cstdio>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes a sequence whose length n was already checked by sequence_length, so no byte is
// validated here. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t code_point(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool hidden(std::uint32_t c) {
  // Tab is the only C0 control let through. DEL and the C1 controls share the range 0x7F-0x9F.
  if (c < 0x20) return c != '\t';
  if (c >= 0x7F && c <= 0x9F) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string display_text(std::string_view text) {
  std::string out;
  append_display_text(out, text);
  return out;
}

void append_display_text(std::string& out, std::string_view text) {
  // Names, times and paths are mostly printable ASCII, shown as they are.
  if (ascii::visible(text)) {
    out.append(text);
    return;
  }
  // Each replacement takes three bytes, so this size is only a lower bound.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8::sequence_length(text, i);
    // Each byte that starts no well-formed sequence is replaced on its own and skipped by one. A
    // bad three-byte run therefore yields three U+FFFD.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (hidden(code_point(text.substr(i), n)))
      out += kReplacement;
    else
      out.append(text.substr(i, n));
    i += n;
  }
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    char buf[16];
    if (n == 0) {
      // A byte of no well-formed sequence (a stray byte, an overlong form,
      // an encoded surrogate, beyond U+10FFFF) is no character: its value.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    const std::uint32_t cp = code_point(text.substr(i), n);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (hidden(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace korvel
