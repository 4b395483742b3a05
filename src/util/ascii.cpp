/*
 * Byte-level ASCII helpers: case folding, class checks, trimming and a header check. Each looks
 * only at the bytes of the view it gets. A byte at or above 0x80 never counts as a letter, white
 * space or printable.
 */
#include "util/ascii.hpp"

#include <algorithm>

namespace korvel::ascii {

// Only A-Z move, by the distance between the cases: 'Q' becomes 'q', while '[' or any byte above
// 0x7e comes back as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The size test runs first, so std::equal never reads past the end of b. For example, "Abc"
// matches "aBC", but "abc" does not match "abcd".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // The unsigned cast stops bytes 0x80 and above from comparing as negative, so each of them
    // fails the range test.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool json_plain(std::string_view text) {
  // Byte arithmetic without an early exit, so that the compiler runs the
  // loop over whole vectors: the text is mostly long runs of hex digits.
  unsigned char escaped = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const auto outside =
        static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) >= 0x5f);  // < 0x20 or >= 0x7f
    escaped |= static_cast<unsigned char>(outside | (c == '"') | (c == '\\'));
  }
  // A byte of 0x1f wraps to 0xff after subtracting 0x20, and 0x7f becomes 0x5f, so both count as
  // outside.
  return escaped == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

bool sendable_header(std::string_view name, std::string_view value) {
  bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  // The explicit length of 3 puts the NUL into the set. A view built from the literal alone would
  // stop before the NUL.
  return token && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace korvel::ascii
