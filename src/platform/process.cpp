#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc_info.h>
#endif

namespace korvel {

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// The spawn settings of a detached child, made before the fork so that the
// intermediate process only calls posix_spawn and _exit.
class DetachedSpawnSettings {
 public:
  DetachedSpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    // Every descriptor the file actions do not name is closed at exec.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    // A descriptor some library opened without close-on-exec (or a lock
    // file) would otherwise live as long as the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    posix_spawnattr_init(&attr_);
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // The program ignores SIGPIPE, and an ignored signal stays ignored
    // across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
  }
  ~DetachedSpawnSettings() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  DetachedSpawnSettings(const DetachedSpawnSettings&) = delete;
  DetachedSpawnSettings& operator=(const DetachedSpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::unexpected<std::error_code> system_error(int errnum) {
  return std::unexpected(std::error_code(errnum, std::system_category()));
}

}  // namespace

std::expected<void, std::error_code> spawn_detached(const std::string& executable,
                                                    const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  DetachedSpawnSettings settings;

  // Double fork: the child's parent is the intermediate process, which ends
  // at once, so the child is inherited by the system and never waits to be
  // reaped by a starter that may itself run for hours or exec another image.
  pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t child = -1;
    int rc =
        ::posix_spawn(&child, executable.c_str(), settings.actions(), settings.attr(), args.data(), environ);
    ::_exit(rc);
  }
  if (intermediate < 0) return system_error(errno);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0)
    if (errno != EINTR) return system_error(errno);
  if (!WIFEXITED(status)) return system_error(ECHILD);
  if (int rc = WEXITSTATUS(status); rc != 0) return system_error(rc);
  return {};
}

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
