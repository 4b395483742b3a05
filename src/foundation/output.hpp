// How commands print their results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel {

// With json: the value as pretty JSON (sorted keys) and a line feed on
// standard output; otherwise the text and a line feed.
void print_json_or_text(bool json, std::string_view text, const Json& value);
// "korvel: warning — {text}" and a line feed on standard error.
void print_warning(std::string_view text);

// "never on this machine", "{n}s ago" below 90 s, "{n}m ago" below 5,400 s,
// else "{n}h ago"; halves round up, a negative age counts as 0.
std::string format_age(std::optional<double> then, double now);

// How format_bytes rounds to its one decimal: to nearest (ties to even),
// or away from or towards zero, so that a size shown against a limit never
// reads as equal to it when it is not.
enum class Rounding { Nearest, Up, Down };

// "{n} B" below 1024, else n over 1024, 1024^2 or 1024^3 with one decimal
// and " KB", " MB" or " GB"; the unit follows n itself, not the rounded
// quotient, so 1048575 gives "1024.0 KB".
std::string format_bytes(std::uint64_t bytes, Rounding rounding = Rounding::Nearest);

}  // namespace korvel
