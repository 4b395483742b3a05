// Where a channel's mirror lives under the state home.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvel {

// mirror/ under the state home.
std::filesystem::path mirror_root();
// mirror/<channel id> under the state home. Checks nothing: callers pass
// ids that passed is_safe_id.
std::filesystem::path channel_mirror_dir(std::string_view channel_id);

}  // namespace korvel
