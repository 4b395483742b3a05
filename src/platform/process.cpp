#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): in no macOS header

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

namespace {

bool cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

enum class Lookup { Path, Exact };
enum class Group { Inherit, Own };

// The inherited environment with added's variables set over it.
std::vector<std::string> child_environment(const AddedEnv& added) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced =
        std::any_of(added.begin(), added.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : added) {
    std::string line = name;
    line.append("=").append(value);
    env.push_back(std::move(line));
  }
  return env;
}

// Starts a child the caller waits for: standard streams as actions leave
// them, no other descriptor, no signal blocked and SIGPIPE at its default
// (the program ignores it, and an ignored signal stays ignored across
// exec); with Group::Own in a process group of its own. The posix_spawn
// result.
int spawn_waited_child(pid_t* pid, const std::string& program, const std::vector<std::string>& args,
                       posix_spawn_file_actions_t* actions, Lookup lookup, const AddedEnv& added_env = {},
                       Group group = Group::Inherit) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == Group::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  if (!added_env.empty()) {
    env_entries = child_environment(added_env);
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const int rc = lookup == Lookup::Path
                     ? ::posix_spawnp(pid, program.c_str(), actions, &attr, argv.data(), env)
                     : ::posix_spawn(pid, program.c_str(), actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                          std::size_t max_bytes, double deadline_secs,
                                          const AddedEnv& added_env) {
  int out[2];
  if (!cloexec_pipe(out)) return std::nullopt;
  UniqueFd read_end(out[0]), write_end(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = spawn_waited_child(&pid, program, args, &actions, Lookup::Path, added_env);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) return std::nullopt;

  // Read until the output ends and the child is reaped, or the deadline.
  // Neither waits past it: a child that closes its output and stays, or a
  // descendant that keeps the pipe open after the child exited, would
  // otherwise hold the call.
  std::string output;
  auto keep = [&](const char* data, std::size_t n) {
    output.append(data, std::min(n, max_bytes - std::min(max_bytes, output.size())));
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(deadline_secs, 0.0)));
  bool eof = false, reaped = false;
  int status = 0;
  auto nap = std::chrono::milliseconds(1);  // between looks at the child once its output ended
  while (!(eof && reaped)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!reaped) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        return std::nullopt;
      }
    }
    if (reaped && !eof) {
      // What the child wrote is in the pipe already; take what is there
      // and stop, whoever else still holds the write end.
      char buf[4096];
      for (;;) {
        struct pollfd p {
          read_end.get(), POLLIN, 0
        };
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        keep(buf, static_cast<std::size_t>(n));
      }
      eof = true;
      break;
    }
    const long long slice = eof ? nap.count() : 50;
    const int timeout = static_cast<int>(std::min<long long>(left.count(), slice));
    if (eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
      continue;
    }
    struct pollfd p {
      read_end.get(), POLLIN, 0
    };
    const int ready = ::poll(&p, 1, timeout);
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      continue;
    }
    keep(buf, static_cast<std::size_t>(n));
  }
  if (!reaped) {
    // Still running at the deadline: SIGKILL cannot be ignored, so the
    // wait below is short.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return std::nullopt;
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::expected<int, std::error_code> run_attached(const std::string& program,
                                                 const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#ifdef __APPLE__
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
#endif
  pid_t pid = -1;
  const int rc = spawn_waited_child(&pid, program, args, &actions, Lookup::Exact);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return system_error(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return system_error(errno);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::expected<GroupChild, std::error_code> spawn_group_child(const std::string& program,
                                                             const std::vector<std::string>& args) {
  int in[2], out[2];
  if (!cloexec_pipe(in)) return system_error(errno);
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (!cloexec_pipe(out)) return system_error(errno);
  UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  GroupChild child;
  const int rc = spawn_waited_child(&child.pid, program, args, &actions, Lookup::Exact, {}, Group::Own);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return system_error(rc);
  for (int fd : {in_write.get(), out_read.get()}) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  child.input = std::move(in_write);
  child.output = std::move(out_read);
  return child;
}

std::expected<bool, std::error_code> child_has_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return system_error(errno);
  }
}

void kill_process_group(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
}

std::expected<ChildEnd, std::error_code> reap_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return system_error(errno);
  if (WIFSIGNALED(status)) return ChildEnd{true, WTERMSIG(status)};
  return ChildEnd{false, WIFEXITED(status) ? WEXITSTATUS(status) : 1};
}

std::error_code exec_as(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An ignored signal stays ignored across exec, and so does the mask.
  sigset_t none, saved;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &saved);
  struct sigaction default_pipe {
  }, saved_pipe{};
  default_pipe.sa_handler = SIG_DFL;
  sigemptyset(&default_pipe.sa_mask);
  ::sigaction(SIGPIPE, &default_pipe, &saved_pipe);
  ::execv(program.c_str(), args.data());
  const int err = errno;
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return std::error_code(err, std::system_category());
}

#ifdef __APPLE__

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  struct proc_bsdinfo info {};
  int n = proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info)) return std::nullopt;
  return static_cast<std::uint64_t>(info.pbi_start_tvsec);
}

namespace {

// The path the loader started this program from, as it gives it.
std::optional<std::string> loader_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  auto buf = loader_executable_path();
  if (!buf) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(*buf, ec);
  return ec ? std::filesystem::path(*buf) : canonical;
}

std::optional<std::filesystem::path> canonical_executable_path() {
  auto buf = loader_executable_path();
  if (!buf) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*buf, ec);
  if (ec) return std::nullopt;
  return canonical;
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
  // A running file that was removed (a staged copy after a refresh) is
  // shown with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.string();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
  }
  return exe;
}

std::optional<std::filesystem::path> canonical_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

#endif

}  // namespace korvel
