#include "foundation/timestamp.hpp"

#include "util/utf8.hpp"

namespace korvel {

std::optional<std::string> timestamp_to_seconds(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z' || !utf8::valid(s)) return std::nullopt;
  static constexpr int digit_positions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int i : digit_positions)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::string out(s.substr(0, 19));
  out.push_back('Z');
  return out;
}

}  // namespace korvel
