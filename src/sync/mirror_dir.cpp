/*
 * Decides whether a channel's mirror path may be written (absent, or a real directory examined
 * without following a final link) and removes a channel's mirror tree under that same test.
 */
#include "sync/mirror_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "foundation/names.hpp"
#include "platform/tree_remove.hpp"

namespace korvel {
namespace {

// true for a directory, false when absent; a final link is not followed.
Result<bool> mirror_dir_present(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link to a directory fails the S_ISDIR test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno_to_error());
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(CommandError::other("the mirror path is not a directory"));
  return true;
}

}  // namespace

Status writable_mirror_dir(const std::filesystem::path& dir) {
  if (auto present = mirror_dir_present(dir); !present) return std::unexpected(std::move(present.error()));
  return {};
}

Result<bool> check_channel_mirror_dir(const std::filesystem::path& mirror_root, std::string_view channel_id) {
  if (!is_channel_id(channel_id)) return std::unexpected(CommandError::other("not a channel id"));
  const std::filesystem::path dir = mirror_root / std::string(channel_id);
  auto present = mirror_dir_present(dir);
  // An error, or false for an absent directory, is passed on unchanged and nothing is removed.
  if (!present || !*present) return present;
  if (auto ec = remove_tree_nofollow(dir)) return std::unexpected(io_error_to_error(ec));
  return true;
}

}  // namespace korvel
