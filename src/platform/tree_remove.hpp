// The one recursive delete: removes a tree under the state home without
// ever following a symbolic link, so a link planted in a mirror or staging
// directory can neither point the removal outside the tree nor lose the
// files it points at.
#pragma once

#include <filesystem>
#include <system_error>

namespace korvel {

// Removes path. A directory (not a link to one) is emptied through
// descriptors opened relative to their parent with O_NOFOLLOW|O_DIRECTORY,
// then removed; anything else, a link included, is unlinked. A missing path
// is no error. Stops at the first failure and returns it.
std::error_code remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace korvel
