// Where a channel's mirror and a workspace store live under the state home,
// and the safe removal of a channel's mirror.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// mirror/ under the state home.
std::filesystem::path mirror_root();
// mirror/<channel id> under the state home. Checks nothing: callers pass
// ids that passed is_safe_id.
std::filesystem::path channel_mirror_dir(std::string_view channel_id);
// mirror/.store/<workspace id> under the state home; checks nothing.
std::filesystem::path workspace_store_dir(std::string_view workspace_id);

// Removes <mirror root>/<channel id> with everything in it, links unlinked
// and never followed. true when a directory was removed, false when there
// was none. "not a channel id" (nothing touched) for an id that fails
// is_channel_id, "the mirror path is not a directory" for anything else
// in its place, else the I/O error.
Result<bool> check_channel_mirror_dir(const std::filesystem::path& mirror_root, std::string_view channel_id);

}  // namespace korvel
