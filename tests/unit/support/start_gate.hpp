// Test helpers for several processes at once: a start gate that releases
// forked children together, and fork/wait split in two.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/child.hpp"

namespace korvel::testing {

// Children call wait() and block until every child has reached it and the
// parent has called open(): a pipe whose write ends all get closed.
class StartGate {
 public:
  StartGate() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StartGate() {
    close_end(0);
    close_end(1);
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // In a child: drop the write end and wait for end of file.
  void wait() {
    close_end(1);
    char c;
    while (::read(fds_[0], &c, 1) > 0) {
    }
  }
  // In the parent: release the children.
  void open() { close_end(1); }

 private:
  void close_end(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2];
};

// Forks; the child runs fn and exits with its result without running
// destructors or atexit handlers. The child's pid, or -1.
inline pid_t spawn_child(const std::function<int()>& fn) {
  pid_t pid = fork_when_quiet();
  if (pid == 0) ::_exit(fn());
  return pid;
}

// The exit code of a spawned child, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return child_exit_code(status);
}

}  // namespace korvel::testing
