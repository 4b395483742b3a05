#include "platform/tree_remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace korvel {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One directory being emptied: its stream and its name in the parent.
struct Frame {
  DirHandle dir;
  std::string name;
};

// Opens name (relative to parent) as a directory without following a link.
// ELOOP or ENOTDIR means it is not a directory (any more).
int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Unlinks a non-directory; gone already is fine.
std::error_code unlink_entry(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  return errno_code(errno);
}

// Starts emptying name: a directory becomes a new frame, anything else is
// unlinked at once. Nothing is pushed for a non-directory.
std::error_code enter(int parent, const char* name, std::vector<Frame>& stack) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code() : errno_code(errno);
  if (!S_ISDIR(st.st_mode)) return unlink_entry(parent, name);
  int fd = open_dir_at(parent, name);
  if (fd < 0) {
    // Swapped for a link or a file since the stat: remove that instead.
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent, name);
    return errno == ENOENT ? std::error_code() : errno_code(errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return errno_code(e);
  }
  stack.push_back({DirHandle(dir), name});
  return {};
}

}  // namespace

std::error_code remove_tree_nofollow(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  if (!target.has_filename()) target = target.parent_path();  // a trailing '/'
  std::filesystem::path parent_path = target.parent_path();
  if (parent_path.empty()) parent_path = ".";
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? std::error_code() : errno_code(errno);

  // An explicit stack keeps a deep tree off the call stack; each level
  // holds one descriptor.
  std::vector<Frame> stack;
  if (auto ec = enter(parent.get(), target.filename().c_str(), stack)) return ec;
  while (!stack.empty()) {
    Frame& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir.get());
    if (entry) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const int at = ::dirfd(top.dir.get());
      // An entry the listing says is no directory is unlinked without a
      // stat first: unlinkat never follows a link and refuses a directory
      // (one swapped in since the listing), which then takes the long way.
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
        if (::unlinkat(at, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return errno_code(errno);
      }
      // The new frame may move the stack; take the name first.
      std::string name = entry->d_name;
      if (auto ec = enter(at, name.c_str(), stack)) return ec;
      continue;
    }
    if (errno != 0) return errno_code(errno);
    std::string name = std::move(top.name);
    stack.pop_back();
    int at = stack.empty() ? parent.get() : ::dirfd(stack.back().dir.get());
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_code(errno);
  }
  return {};
}

}  // namespace korvel
