// Runs a function in a forked child, for tests that change process-wide
// state (privileges, limits, signals) or need a second process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace korvel::testing {

// The child's wait status; the child exits with what fn returns.
inline int run_in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0) return -1;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

inline int child_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// In a child: give up root so that permission checks apply. False when it
// cannot be done.
inline bool drop_root() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace korvel::testing
