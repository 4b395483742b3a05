// Shared pieces of the transport and storage tests: limits, bodies,
// stop checks, and child processes that announce themselves on one line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/transport.hpp"
#include "support/hang_limit.hpp"

namespace korvel::testing {

// For tests that expect a limit to be reached: a stalled exchange ends soon.
inline TransportLimits short_limits() {
  using namespace std::chrono_literals;
  TransportLimits l;
  l.stall_limit = 1s;
  l.response_limit = 1s;
  l.progress_tick = 100ms;
  l.connect_limit = 2s;
  return l;
}

// For tests about anything else: limits only a hang reaches, so a loaded or
// sanitised build cannot turn a slow exchange into a timeout.
inline TransportLimits roomy_limits() {
  TransportLimits l = short_limits();
  l.stall_limit = l.response_limit = l.connect_limit = kHangLimit;
  return l;
}

// A body of this size whose bytes are not all alike.
inline std::shared_ptr<const std::string> body_of(size_t size) {
  std::string b(size, '\0');
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return std::make_shared<const std::string>(std::move(b));
}

// Answers `word` from the n-th question on, counting the questions.
inline StopCheck stop_on(int n, std::string word, int& asked) {
  return [n, word, &asked]() -> std::optional<std::string> {
    if (++asked < n) return std::nullopt;
    return word;
  };
}

// A child process whose first line of output is read; ended with SIGTERM,
// also when the test that started it ends without saying so (killed, or
// crashed under a sanitizer). It holds only the standard streams: a
// descriptor of the test (a lock, a socket) does not live on in it.
class AnnouncingChild {
 public:
  explicit AnnouncingChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t starter = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
#ifdef __linux__
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != starter) ::_exit(127);  // the starter ended already
#endif
      ::dup2(out[1], 1);  // the copy is not close-on-exec
#ifdef __linux__
      ::close_range(3, ~0U, 0);
#else
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
#endif
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(out[0]);
  }
  ~AnnouncingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AnnouncingChild(const AnnouncingChild&) = delete;
  AnnouncingChild& operator=(const AnnouncingChild&) = delete;

  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace korvel::testing
