#include "backend/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "facts/white_space.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kHeadLimit = 16384;
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string form_decode(std::string_view text) {
  return utf8::sanitize(encoding::percent_decode(text, true));
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Blocking reads with a 2 s time-out until the head ends, the peer closes,
// a read fails or the limit is reached.
std::string read_request_head(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string buf;
  char chunk[kReadSize];
  while (buf.size() < kHeadLimit && buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return buf;
}

// Writes the whole answer; failures are of no interest.
void send_answer(int fd, std::string_view answer) {
  while (!answer.empty()) {
    ssize_t n = ::send(fd, answer.data(), answer.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    answer.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RequestTarget request_target(std::string_view head) {
  std::string text = utf8::sanitize(head);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  auto words = split_white_space(line);
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

CallbackResult parse_callback_query(std::string_view query) {
  CallbackResult out;
  std::optional<std::string> error, description;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (name == "code")
      out.code = std::move(value);
    else if (name == "error_description")
      description = std::move(value);
    else if (name == "error" && !error)
      error = std::move(value);
  }
  out.refusal = description ? std::move(description) : std::move(error);
  return out;
}

std::string callback_page_answer(bool has_code) {
  std::string body = "<html><body><p>";
  body += has_code ? "Korvel sign-in complete \u2014 you can close this tab and return to the terminal."
                   : "Korvel sign-in failed \u2014 return to the terminal for details.";
  body += "</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Result<UniqueFd> bind_callback_listener() {
  auto cannot_bind = [](int err) {
    return std::unexpected(CommandError::auth("Cannot bind " + std::string(kCallbackHost) + ":" +
                                              std::to_string(kCallbackPort) + " for the sign-in callback (" +
                                              os_error_text(err) +
                                              "). Close whatever is using the port, or use `korvel login "
                                              "--email` instead."));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return cannot_bind(errno);
  set_cloexec(fd.get());
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return cannot_bind(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kCallbackPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return cannot_bind(errno);
  if (::listen(fd.get(), kBacklog) != 0) return cannot_bind(errno);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(CommandError::auth("listener setup failed: " + os_error_text(errno)));
  return fd;
}

std::optional<CallbackResult> serve_callback_connection(UniqueFd conn) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(conn.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  RequestTarget target = request_target(read_request_head(conn.get()));
  if (target.path != kCallbackPath) {
    send_answer(conn.get(), kNotFoundAnswer);
    return std::nullopt;
  }
  CallbackResult result = parse_callback_query(target.query);
  send_answer(conn.get(), callback_page_answer(result.code.has_value()));
  return result;
}

Result<CallbackResult> wait_for_callback(int listener, std::chrono::steady_clock::time_point deadline,
                                         const WaitClock& clock) {
  for (;;) {
    if (clock.now() >= deadline)
      return std::unexpected(CommandError::auth("Timed out waiting for the browser sign-in to complete."));
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        clock.sleep(kIdlePoll);
        continue;
      }
      if (errno == EINTR) continue;
      return std::unexpected(CommandError::auth("callback listener failed: " + os_error_text(errno)));
    }
    set_cloexec(fd);
    if (auto result = serve_callback_connection(UniqueFd(fd))) return std::move(*result);
  }
}

}  // namespace korvel
