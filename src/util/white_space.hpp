// Unicode white space in UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvel {

// Length in bytes of the white-space character starting at s[i], 0 when
// s[i] does not start one.
std::size_t white_space_at(std::string_view s, std::size_t i);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// s without white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace korvel
