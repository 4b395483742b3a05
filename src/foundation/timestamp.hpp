// The shape check of transcript and backend timestamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// "YYYY-MM-DDTHH:MM:SS<anything>Z" (digits at the fixed positions, at least
// 20 bytes, valid UTF-8) gives the first 19 characters plus "Z": the UTC text
// of that second, any fraction dropped. Anything else gives nullopt.
std::optional<std::string> timestamp_to_seconds(std::string_view bytes);

// The same into `out`, whose storage is reused; false (and `out` as it
// was) for anything else.
bool timestamp_to_seconds(std::string_view bytes, std::string& out);

}  // namespace korvel
