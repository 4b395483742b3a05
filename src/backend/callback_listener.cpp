/*
 * Serves the sign-in redirect on loopback with non-blocking POSIX sockets and poll.
 * wait_for_callback accepts connections into a list in order of arrival and reads their request
 * heads chunk by chunk. A head is served when it reaches the blank line or the size cap, when the
 * peer closes, or when its idle or total limit runs out. answer_request parses the first line's
 * target: the callback path ends the wait with the query's result, and any other path gets the 404
 * and is dropped. Sockets are close-on-exec, and where the platform offers it, sends raise no
 * SIGPIPE.
 */
#include "backend/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kRequestChunk = 1024;
// Reading stops once at least this many bytes have arrived; the last chunk can carry the head past
// the cap by up to 1023 bytes.
constexpr std::size_t kRequestHeadLimit = 16384;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string form_decode(std::string_view text) {
  // Decodes percent escapes with '+' as a space, then makes invalid UTF-8 valid, so decoded names
  // and values are always valid text.
  return utf8::sanitize(encoding::percent_decode(text, encoding::Plus::Space));
}

// Close-on-exec keeps the socket out of any child process started while the wait runs.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

using Clock = std::chrono::steady_clock;

// Connections beyond this many waiting at once push out the oldest.
constexpr std::size_t kMaxOpen = 32;

// One accepted connection whose request head is still coming in.
struct Incoming {
  UniqueFd fd;
  std::string head;
  Clock::time_point closes;     // accept + the whole-connection limit
  Clock::time_point idle_ends;  // last read + the idle limit
  bool ended = false;           // peer closed, read failed, or the head is whole

  Clock::time_point due() const { return std::min(closes, idle_ends); }
};

// One read from a readable connection.
void read_some(Incoming& c, const ConnectionLimits& limits) {
  char chunk[kRequestChunk];
  ssize_t n;
  do n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
  while (n < 0 && errno == EINTR);
  // On the non-blocking socket, no data yet is not an end: the connection keeps waiting for more.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Zero means the peer closed; any other error also ends the connection, which is still answered
  // with what it sent.
  if (n <= 0) {
    c.ended = true;
    return;
  }
  c.head.append(chunk, static_cast<std::size_t>(n));
  // Each read that brings data pushes back the idle limit; the total limit set at accept does not
  // move.
  c.idle_ends = Clock::now() + limits.idle;
  // The whole head is searched each time, so a terminator split across two chunks is still found.
  if (c.head.size() >= kRequestHeadLimit || c.head.find("\r\n\r\n") != std::string::npos) c.ended = true;
}

// Accepts every pending connection; an error other than "none pending".
std::optional<int> accept_pending(int listener, std::vector<Incoming>& open, const ConnectionLimits& limits) {
  // One readiness event can cover several connections, so accepting continues until none are
  // pending.
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      // ECONNABORTED means a connection went away before it was accepted, not that the listener
      // failed, so the loop retries.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno;
    }
    set_cloexec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // At the limit, the oldest waiting connection is dropped unanswered; the 33rd accept evicts
    // the first.
    if (open.size() >= kMaxOpen) open.erase(open.begin());
    auto now = Clock::now();
    open.push_back(Incoming{UniqueFd(fd), {}, now + limits.total, now + limits.idle});
  }
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  // Rounding up keeps poll from waking before a connection is due and spinning. The clamp keeps
  // the timeout from going negative, which poll takes as no timeout, and wakes the loop at least
  // once a second; 2.3 ms left gives 3.
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
}

// Writes the whole answer; failures are of no interest.
void send_answer(int fd, std::string_view answer) {
  while (!answer.empty()) {
    ssize_t n = ::send(fd, answer.data(), answer.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed send, including EAGAIN on the non-blocking socket, abandons the rest, so an
    // answer may reach the browser cut short.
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
    // Only the first line is used; a head with no newline is taken whole as that line.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  auto words = split_white_space(line);
  // "GET /callback?code=x HTTP/1.1" gives the target "/callback?code=x"; a line with a single word
  // gets "/".
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  // The split is at the first '?', so any later '?' stays in the query.
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

CallbackResult parse_callback_query(std::string_view query) {
  CallbackResult out;
  std::optional<std::string> error, description;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are skipped.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    // A name without '=' gets an empty value, so a bare "code" sets code to "".
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (name == "code")
      out.code = std::move(value);
    else if (name == "error_description")
      description = std::move(value);
    else if (name == "error" && !error)
      error = std::move(value);
  }
  // error=access_denied&error_description=User+cancelled gives the refusal "User cancelled"; error
  // alone gives "access_denied".
  out.refusal = description ? std::move(description) : std::move(error);
  return out;
}

std::string callback_page_answer(bool has_code) {
  std::string body = "<html><body><p>";
  body += has_code ? "Korvel sign-in complete \u2014 you can close this tab and return to the terminal."
                   : "Korvel sign-in failed \u2014 return to the terminal for details.";
  body += "</p></body></html>";
  // Content-Length is body.size(), a count of bytes, so it includes the three UTF-8 bytes of the
  // em dash.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Result<UniqueFd> bind_callback_listener() {
  auto cannot_bind = [](int err) {
    return std::unexpected(
        CommandError::auth("Cannot bind " + std::string(kCallbackHost) + ":" + std::to_string(kCallbackPort) +
                           " for the sign-in callback (" + os_error_text(err) +
                           "). Close whatever is using the port, or use `korvel login --email` instead."));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return cannot_bind(errno);
  set_cloexec(fd.get());
  int one = 1;
  // Address reuse lets a new run bind the port while connections from an earlier run linger in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return cannot_bind(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kCallbackPort);
  // The listener binds the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return cannot_bind(errno);
  if (::listen(fd.get(), kBacklog) != 0) return cannot_bind(errno);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // accept_pending loops until EAGAIN, which a blocking listener would never return; it would
  // stall there instead.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(CommandError::auth("listener setup failed: " + os_error_text(errno)));
  return fd;
}

std::optional<CallbackResult> answer_request(int conn, std::string_view head) {
  RequestTarget target = request_target(head);
  // The path must match exactly: "/callback/" or "/" gets the 404, and the wait goes on.
  if (target.path != kCallbackPath) {
    send_answer(conn, kNotFoundAnswer);
    return std::nullopt;
  }
  CallbackResult result = parse_callback_query(target.query);
  send_answer(conn, callback_page_answer(result.code.has_value()));
  return result;
}

Result<CallbackResult> wait_for_callback(int listener, Clock::time_point deadline, ConnectionLimits limits) {
  std::vector<Incoming> open;  // in order of arrival
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    // A connection is served once its head is whole or its time is up,
    // with what it sent by then; the oldest first.
    for (auto it = open.begin(); it != open.end();) {
      // A connection that is still reading and within its limits waits for a later pass.
      if (!it->ended && now < it->due()) {
        ++it;
        continue;
      }
      auto result = answer_request(it->fd.get(), it->head);
      // Erasing the entry closes the connection after its answer has been sent.
      it = open.erase(it);
      if (result) return std::move(*result);
    }
    // The deadline is checked after the serving pass, so a head that became whole by the deadline
    // is still answered.
    if (now >= deadline)
      return std::unexpected(CommandError::auth("Timed out waiting for the browser sign-in to complete."));

    Clock::time_point wake = deadline;
    // The listener is always entry 0 and the connections follow in list order, so fds[i] belongs
    // to open[i - 1]. Accepts run after the reads so that new entries cannot shift that match
    // during this pass.
    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& c : open) {
      fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.due());
    }
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_timeout_ms(now, wake));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(CommandError::auth("callback listener failed: " + os_error_text(errno)));
    // A timeout or EINTR goes back to the top, where connections that have fallen due are served.
    if (ready <= 0) continue;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) read_some(open[i - 1], limits);
    if (fds[0].revents != 0)
      if (auto err = accept_pending(listener, open, limits))
        return std::unexpected(CommandError::auth("callback listener failed: " + os_error_text(*err)));
  }
}

}  // namespace korvel
