/*
 * Checks the fixed shape of a UTC timestamp and keeps its whole-second text, held either in an
 * inline array or in a string.
 */
#include "foundation/timestamp.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace korvel {

bool timestamp_to_seconds(std::string_view s, SecondsText& out) {
  if (s.size() < 20 || s.back() != 'Z' || !utf8::valid(s)) return false;
  static constexpr int digit_positions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int i : digit_positions)
    if (s[i] < '0' || s[i] > '9') return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  // Whatever lies between the seconds and the final Z, a fraction say, is dropped; out is written
  // only after every check has passed.
  std::copy_n(s.data(), 19, out.data());
  out[19] = 'Z';
  return true;
}

std::optional<std::string> timestamp_to_seconds(std::string_view s) {
  SecondsText out;
  if (!timestamp_to_seconds(s, out)) return std::nullopt;
  return std::string(out.data(), out.size());
}

}  // namespace korvel
