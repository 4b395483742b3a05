/*
 * Asks the system for the running program's path, from the loader on macOS and from the
 * /proc/self/exe link on Linux, without resolving it further.
 */
#include "platform/self_exe.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#else
#include <system_error>
#endif

namespace korvel::platform {

std::optional<std::filesystem::path> self_executable() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  // One extra byte keeps a NUL after the path.
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::filesystem::path(buf.data());
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

}  // namespace korvel::platform
