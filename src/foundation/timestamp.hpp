// The shape check of transcript and backend timestamps.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// "YYYY-MM-DDTHH:MM:SS<anything>Z" (digits at the fixed positions, at least
// 20 bytes, valid UTF-8) gives the first 19 characters plus "Z": the UTC text
// of that second, any fraction dropped. Anything else gives nullopt.
std::optional<std::string> timestamp_to_seconds(std::string_view bytes);

// That text held inline, for a caller that keeps many of them.
using SecondsText = std::array<char, 20>;

// The same into `out`; false (and `out` as it was) for anything else.
bool timestamp_to_seconds(std::string_view bytes, SecondsText& out);

// The text of a held second, or nullopt.
inline std::optional<std::string> seconds_text(const std::optional<SecondsText>& held) {
  if (!held) return std::nullopt;
  return std::string(held->data(), held->size());
}

}  // namespace korvel
