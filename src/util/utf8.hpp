// UTF-8 validation.
#pragma once

#include <string>
#include <string_view>

namespace korvel::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

}  // namespace korvel::utf8
