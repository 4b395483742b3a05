#include "platform/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include <openssl/crypto.h>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"

namespace korvel {
namespace {

// The terminal a prompt has put out of echo, for the signal handlers: a
// person who presses Ctrl-C at the prompt gets their echo back.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGQUIT};
std::atomic<int> g_quiet_fd{-1};
termios g_saved_mode{};
struct sigaction g_previous[std::size(kRestoringSignals)];
bool g_caught[std::size(kRestoringSignals)];

void restore_and_reraise(int sig) {
  int saved_errno = errno;
  int fd = g_quiet_fd.exchange(-1);
  if (fd >= 0) {
    ::tcsetattr(fd, TCSAFLUSH, &g_saved_mode);
    [[maybe_unused]] ssize_t n = ::write(fd, "\n", 1);
  }
  // The earlier disposition decides what the signal does now (for these
  // signals: end the process); it arrives once this handler returns.
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
    if (kRestoringSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Echo off for its lifetime; the saved settings come back when it ends or
// when one of kRestoringSignals arrives first.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;  // not a terminal: nothing to switch
    g_saved_mode = saved_;
    g_quiet_fd.store(fd);
    catch_signals();
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!active_) release_signals();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    write_all(fd_, "\n");  // the typed line end was not echoed
    release_signals();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Ignored signals stay ignored.
  static void catch_signals() {
    struct sigaction restore {};
    restore.sa_handler = restore_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      g_caught[i] = false;
      if (::sigaction(kRestoringSignals[i], nullptr, &g_previous[i]) != 0) continue;
      if (g_previous[i].sa_handler == SIG_IGN) continue;
      g_caught[i] = ::sigaction(kRestoringSignals[i], &restore, nullptr) == 0;
    }
  }
  static void release_signals() {
    g_quiet_fd.store(-1);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
      if (g_caught[i]) ::sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
  }

  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::expected<std::string, std::string> read_secret_from_tty(std::string_view prompt) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::unexpected(os_error_text(errno));
  if (int err = write_all(tty.get(), prompt)) return std::unexpected(os_error_text(err));

  std::string line;
  line.reserve(256);  // few reallocations, so few stray copies of the secret
  bool ended = false;
  {
    EchoOff quiet(tty.get());
    char c;
    for (;;) {
      ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        OPENSSL_cleanse(line.data(), line.size());
        return std::unexpected(os_error_text(err));
      }
      if (n == 0) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      line.push_back(c);
    }
    c = 0;
  }
  if (!ended && line.empty()) return std::unexpected(std::string("unexpected end of input"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace korvel
