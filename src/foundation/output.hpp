// How commands print their results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel {

// With json: the value as pretty JSON (sorted keys) and a line feed on
// standard output; otherwise the text and a line feed.
void print_json_or_text(bool json, std::string_view text, Json value);

// "never on this machine", "{n}s ago" below 90 s, "{n}m ago" below 5,400 s,
// else "{n}h ago"; halves round up, a negative age counts as 0.
std::string format_age(std::optional<double> then, double now);

}  // namespace korvel
