// Runs a function in a forked child, for tests that change process-wide
// state (privileges, limits, signals) or need a second process.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace korvel::testing {

// True when no other thread of this process is running or ready to run.
inline bool other_threads_asleep() {
#ifdef __linux__
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return true;
  const long self = static_cast<long>(::gettid());
  bool asleep = true;
  while (dirent* entry = ::readdir(dir)) {
    long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    char path[64], stat[512] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    if (FILE* f = std::fopen(path, "r")) {
      std::size_t n = std::fread(stat, 1, sizeof stat - 1, f);
      std::fclose(f);
      stat[n] = '\0';
      // The state follows the parenthesised name, which may hold spaces.
      const char* close = std::strrchr(stat, ')');
      if (close && close[1] == ' ' && close[2] == 'R') asleep = false;
    }
  }
  ::closedir(dir);
  return asleep;
#else
  return true;
#endif
}

// fork(), once the other threads of this process are asleep.
//
// A fork copies only the calling thread: a lock that another thread held at
// that moment stays held in the child. The sanitizers' allocator does not
// release its locks around a fork, so a child forked while another thread
// (a test server, a connect thread left by an earlier test of the shard)
// was inside it hangs at its first allocation. Forking while the others are
// blocked (in poll, accept or a wait) narrows that window to the instant
// between the look and the fork; the look gives up after about a second
// rather than never forking.
inline pid_t fork_when_quiet() {
  for (int look = 0; look < 2000 && !other_threads_asleep(); ++look) ::usleep(500);
  return ::fork();
}

// The child's wait status; the child exits with what fn returns.
inline int run_in_child(const std::function<int()>& fn) {
  pid_t pid = fork_when_quiet();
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
