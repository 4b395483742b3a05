/*
 * Writes client files without letting a root run take over the user's files. check_client_target
 * refuses links that client_link rejects and, under root, any target whose nearest existing
 * directory, with links resolved, is not owned by the owner of home. write_client_file replaces
 * the file atomically and follows an allowed link to its canonical target. Under root it first
 * creates missing directories owned like their parent, then writes with the owner of the file it
 * replaces or of that file's directory. Both share existing_ancestor, which walks up with lstat to
 * the first path that exists.
 */
#include "integrations/client_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "clients/client_files.hpp"
#include "foundation/files.hpp"
#include "platform/fs.hpp"

namespace korvel {
namespace {

bool running_as_root() { return ::geteuid() == 0; }

// The nearest directory at or above dir that exists, and the missing ones
// below it, outermost first.
fs::path existing_ancestor(const fs::path& dir, std::vector<fs::path>* missing) {
  fs::path at = dir;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing and stops the walk. For
  // /a/b/c where only /a exists, missing ends as /a/b, /a/b/c and /a is returned. A relative path
  // that runs out of parents yields ".".
  while (!at.empty() && ::lstat(at.c_str(), &st) != 0) {
    if (missing) missing->insert(missing->begin(), at);
    fs::path up = at.parent_path();
    if (up == at) break;
    at = up;
  }
  return at.empty() ? fs::path(".") : at;
}

// Creates the missing directories above path, each 0700 and owned like the
// directory it is made in.
Status make_owned_parents(const fs::path& path) {
  std::vector<fs::path> missing;
  fs::path base = existing_ancestor(path.parent_path(), &missing);
  struct stat owner {};
  if (::stat(base.c_str(), &owner) != 0) return std::unexpected(errno_to_error());
  for (const fs::path& dir : missing) {
    bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(errno_to_error());
    // Through a descriptor opened without following a link: the user may
    // swap the new directory for a link before it is handed over.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_to_error());
    // A directory made here takes the recorded owner. One that already existed, because another
    // process made it, becomes the owner for the directories below it.
    if (made) {
      if (::fchown(fd.get(), owner.st_uid, owner.st_gid) != 0) return std::unexpected(errno_to_error());
    } else if (::fstat(fd.get(), &owner) != 0) {
      return std::unexpected(errno_to_error());
    }
  }
  return {};
}

}  // namespace

Status check_client_target(const fs::path& home, const fs::path& path) {
  if (client_link(path) == ClientLink::Refuse) return std::unexpected(refused_link(path));
  if (!running_as_root()) return {};
  struct stat home_st {};
  // If home cannot be stat'ed, uid 0 is expected, so only a root-owned directory passes.
  uid_t expected = ::stat(home.c_str(), &home_st) == 0 ? home_st.st_uid : 0;
  std::error_code ec;
  fs::path dir = fs::canonical(existing_ancestor(path.parent_path(), nullptr), ec);
  struct stat dir_st {};
  if (ec || ::stat(dir.c_str(), &dir_st) != 0 || dir_st.st_uid != expected)
    return std::unexpected(CommandError::usage(path.string() + " would be written in " +
                                               (ec ? path.parent_path() : dir).string() +
                                               ", which does not belong to the owner of " + home.string() +
                                               "; korvel will not write there as root."));
  return {};
}

Status write_client_file(const fs::path& path, std::string_view contents, mode_t mode) {
  ClientLink link = client_link(path);
  if (link == ClientLink::Refuse) return std::unexpected(refused_link(path));
  if (link == ClientLink::Follow) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec) return std::unexpected(io_error_to_error(ec));
    return write_file_atomic(target, contents, mode);
  }
  if (!running_as_root()) return write_file_atomic(path, contents, mode);

  if (auto made = make_owned_parents(path); !made) return made;
  struct stat st {};
  // The owner comes from the file itself (with lstat, a link's own owner) or, for a new file, from
  // its directory, which make_owned_parents has just made sure exists.
  if (::lstat(path.c_str(), &st) != 0 && ::stat(path.parent_path().c_str(), &st) != 0)
    return std::unexpected(errno_to_error());
  return write_file_atomic(path, contents, mode, FileOwner{st.st_uid, st.st_gid});
}

}  // namespace korvel
