#include "util/white_space.hpp"

#include <cstdint>

namespace korvel {
namespace {

bool is_space_code(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at s[i] (two or three bytes are enough for every
// white-space character); gives its length, or 0 when it is not white space.
std::size_t space_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return is_space_code(c) ? 1 : 0;
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80)
    return is_space_code(((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu)) ? 2 : 0;
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80)
    return is_space_code(((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu)) ? 3 : 0;
  return 0;
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) { return i < s.size() ? space_len(s, i) : 0; }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    if (std::size_t n = space_len(s, i)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = white_space_at(s, i)) i += n;
  s.remove_prefix(i);
  // Walk forward to find where the trailing run starts.
  std::size_t end = 0, k = 0;
  while (k < s.size()) {
    if (std::size_t n = space_len(s, k)) {
      k += n;
    } else {
      ++k;
      end = k;
    }
  }
  return s.substr(0, end);
}

}  // namespace korvel
