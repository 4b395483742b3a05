// Runs a command and writes its own resource use to a file: the rows of
// bench/whole start korvel through this small program, since a child
// started straight from the Python harness inherits the harness's peak RSS
// at exec (ru_maxrss counts the address space it replaced).
//   bench_child_rusage OUT COMMAND [ARG...]
// OUT gets one line: "<exit status> <user s> <system s> <peak RSS KiB>
// <wall s>"; the status is the command's exit code, or -signal. This
// program exits 0 once OUT is written, whatever the command did.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_child_rusage OUT COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) {
      std::perror("wait4");
      return 2;
    }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 2;
  }
  std::fprintf(out, "%d %.6f %.6f %ld %.6f\n", code, seconds(usage.ru_utime), seconds(usage.ru_stime),
               usage.ru_maxrss, wall);
  return std::fclose(out) == 0 ? 0 : 2;
}
