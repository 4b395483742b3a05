/*
 * Gives the root that fixed system paths are resolved under, maps absolute paths onto it, and
 * names the owner of files there.
 */
#include "platform/system_root.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace korvel {

std::filesystem::path system_root() {
#ifdef KORVEL_TEST_SEAMS
  if (const char* root = std::getenv("KORVEL_TEST_SYSTEM_ROOT"); root && root[0] == '/') {
    struct stat st {};
    if (::stat(root, &st) == 0 && S_ISDIR(st.st_mode)) return root;
  }
#endif
  return "/";
}

std::filesystem::path system_path(std::string_view absolute) {
  std::filesystem::path root = system_root();
  if (root == "/") return std::filesystem::path(absolute);
  // relative_path drops the leading '/': "/etc/x" under root "/tmp/r" becomes "/tmp/r/etc/x".
  // Joining the absolute path itself would replace the root.
  return root / std::filesystem::path(absolute).relative_path();
}

uid_t system_owner() {
#ifdef KORVEL_TEST_SEAMS
  std::filesystem::path root = system_root();
  struct stat st {};
  if (root != "/" && ::stat(root.c_str(), &st) == 0) return st.st_uid;
#endif
  return 0;
}

}  // namespace korvel
