// A channel's mirror directory: whether a sync may write into it, and its
// safe removal. Both follow one rule, so whatever a sync fills a purge can
// remove.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// Ok when dir is absent or a directory. Anything else in its place, a
// symbolic link among them, is "the mirror path is not a directory";
// an entry that cannot be examined is the I/O error.
Status writable_mirror_dir(const std::filesystem::path& dir);

// Removes <mirror root>/<channel id> with everything in it, links unlinked
// and never followed. true when a directory was removed, false when there
// was none. "not a channel id" (nothing touched) for an id that fails
// is_channel_id, else the errors of writable_mirror_dir or the removal's.
Result<bool> check_channel_mirror_dir(const std::filesystem::path& mirror_root, std::string_view channel_id);

}  // namespace korvel
