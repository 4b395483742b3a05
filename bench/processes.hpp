// Whole-process runs for the benchmarks that time korvel as people run it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace korvel::bench {

// KORVEL_BINARY, else the korvel built next to this bench directory.
inline std::string korvel_binary() {
  if (const char* env = std::getenv("KORVEL_BINARY"); env && *env) return env;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "korvel").string();
}

struct ProcessRun {
  bool waited = false;  // started and waited for
  bool exited_zero = false;
  double seconds = 0;       // wall time from start to end
  double peak_rss_mib = 0;  // as wait4 reports it: the starting process's pages count too
};

// Runs argv (looked up on PATH) to completion with stdin, stdout and stderr
// on /dev/null.
inline ProcessRun run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  ProcessRun run;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.waited = true;
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return run;
}

// A child (looked up on PATH) with its standard input and output on pipes.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  static PipedChild start(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    PipedChild c;
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
  }

  bool send(const std::string& line) const {
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One answer line; its size, or 0 when the child ended first.
  std::size_t receive(std::string& buf) const {
    buf.clear();
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return 0;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.back() == '\n') return buf.size();
    }
  }

  // The child's peak resident set (VmHWM), in KiB.
  long peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
  }

  int finish() {
    ::close(in);
    std::string rest;
    while (receive(rest) > 0) {
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

}  // namespace korvel::bench
