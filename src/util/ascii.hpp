// Small ASCII checks on header names and values.
#pragma once

#include <string_view>

namespace korvel::ascii {

// Equal ignoring the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// Only tabs and printable ASCII.
bool visible(std::string_view value);

}  // namespace korvel::ascii
