#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc_info.h>
#endif

namespace korvel {

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

#ifdef __APPLE__

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  struct proc_bsdinfo info {};
  int n = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.pbi_start_tvsec);
}

std::optional<std::filesystem::path> current_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(buf, ec);
  return ec ? std::filesystem::path(buf) : canonical;
}

#else

namespace {

// "btime" of /proc/stat: the boot time in unix seconds.
std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoull(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name sits in parentheses and may hold anything; the fields
  // after its closing parenthesis start at field 3 (state). Field 22 is the
  // start time in clock ticks since boot.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  std::uint64_t ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
  long hz = sysconf(_SC_CLK_TCK);
  auto boot = boot_time();
  if (hz <= 0 || !boot) return std::nullopt;
  return *boot + ticks / static_cast<std::uint64_t>(hz);
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

#endif

}  // namespace korvel
