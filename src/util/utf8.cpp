/*
 * Checks, repairs and decodes UTF-8 with a single rule for well-formed input, sequence_length,
 * which accepts a sequence only when all its continuation bytes are present and it is not
 * overlong, a surrogate or above U+10FFFF. valid, sanitize, decode and char_count walk the bytes
 * with it and, where it gives 0, treat that one byte as ill-formed and step past it; append goes
 * the other way, from a code point to bytes.
 */
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace korvel::utf8 {

// Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, reach the final 0; cont tests the
// index before reading, so a sequence cut off by the end gives 0, but i itself must be in range.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Fast path over ASCII.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      // One U+FFFD per rejected byte: E2 82 with its last byte missing becomes two replacement
      // characters, the count char_count gives.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string decode(std::string_view bytes) {
  std::u32string out(bytes.size(), U'\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c < 0x80) {
      out[n++] = c;
      ++i;
      continue;
    }
    std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      out[n++] = 0xFFFD;
      ++i;
      continue;
    }
    // The lead byte keeps 7 - len payload bits: E2 82 AC has len 3 and mask 0x0F, giving 0x2, then
    // 0x82 and 0xAC add six bits each for U+20AC.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    out[n++] = cp;
    i += len;
  }
  out.resize(n);
  return out;
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t char_count(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) i += std::max<std::size_t>(1, sequence_length(bytes, i));
  return count;
}

}  // namespace korvel::utf8
