// The MD5 of data in lower-case hex, as the store's entity tags carry it.
#pragma once

#include <string>
#include <string_view>

#include "util/digest.hpp"

namespace korvel {

inline std::string md5_hex(std::string_view data) { return hex_lower(md5(data)); }

}  // namespace korvel
