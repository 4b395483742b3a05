// A stand-in for a detached child: writes what it was started with to the
// file named by KORVEL_SPAWN_PROBE_OUT (through a rename, so a reader never
// sees half of it) and exits.
//
// Lines: "pid N", "ppid N", "pgid N", "sid N", "fds 0 1 2 ...", "blocked N"
// (signals blocked), "sigpipe default|ignored|handled", "stdio_null 0|1",
// then one "arg <text>" per argument, argv[0] first.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_dev_null(int fd, const struct stat& null_st) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  std::string fds;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);

  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int blocked_count = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked_count += sigismember(&blocked, sig) == 1;
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  const char* sigpipe = pipe_action.sa_handler == SIG_DFL   ? "default"
                        : pipe_action.sa_handler == SIG_IGN ? "ignored"
                                                            : "handled";
  struct stat null_st {};
  bool stdio_null = ::stat("/dev/null", &null_st) == 0 && is_dev_null(0, null_st) &&
                    is_dev_null(1, null_st) && is_dev_null(2, null_st);

  std::string report = "pid " + std::to_string(::getpid()) + "\nppid " + std::to_string(::getppid()) +
                       "\npgid " + std::to_string(::getpgrp()) + "\nsid " + std::to_string(::getsid(0)) +
                       "\nfds" + fds + "\nblocked " + std::to_string(blocked_count) + "\nsigpipe " + sigpipe +
                       "\nstdio_null " + (stdio_null ? "1" : "0") + "\n";
  for (int i = 0; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";

  const char* out = std::getenv("KORVEL_SPAWN_PROBE_OUT");
  if (!out) return 1;
  std::string temp = std::string(out) + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return 1;
  std::fwrite(report.data(), 1, report.size(), f);
  if (std::fclose(f) != 0) return 1;
  return std::rename(temp.c_str(), out) == 0 ? 0 : 1;
}
