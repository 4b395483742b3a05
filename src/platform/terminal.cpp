#include "platform/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "foundation/error.hpp"
#include "platform/fs.hpp"

namespace korvel {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Restores the saved terminal settings when it ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;  // not a terminal: nothing to switch
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    write_all(fd_, "\n");  // the typed line end was not echoed
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::expected<std::string, std::string> read_secret_from_tty(std::string_view prompt) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::unexpected(os_error_text(errno));
  if (!write_all(tty.get(), prompt)) return std::unexpected(os_error_text(errno));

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

}  // namespace korvel
