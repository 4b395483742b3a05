// The safe removal of a channel's mirror directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// Removes <mirror root>/<channel id> with everything in it, links unlinked
// and never followed. true when a directory was removed, false when there
// was none. "not a channel id" (nothing touched) for an id that fails
// is_channel_id, "the mirror path is not a directory" for anything else
// in its place, else the I/O error.
Result<bool> check_channel_mirror_dir(const std::filesystem::path& mirror_root, std::string_view channel_id);

}  // namespace korvel
