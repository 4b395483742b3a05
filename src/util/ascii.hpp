// Small ASCII checks and edits on header names, values and JSON text.
#pragma once

#include <string>
#include <string_view>

namespace korvel::ascii {

// The ASCII letters A-Z in lower case; every other byte unchanged.
char lower(char c);
std::string lower(std::string_view text);

// Equal ignoring the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// Only tabs and printable ASCII.
bool visible(std::string_view value);

// Only printable ASCII other than '"' and '\': text that a JSON string
// holds exactly as it is.
bool json_plain(std::string_view text);

// ASCII white space: space, tab, CR, LF, FF, VT.
bool is_space(char c);

// value without ASCII white space at either end.
std::string_view trim(std::string_view value);

// A request header that can go on the wire as it is: the name an HTTP
// token, the value free of CR, LF and NUL (which would start another line).
bool sendable_header(std::string_view name, std::string_view value);

}  // namespace korvel::ascii
