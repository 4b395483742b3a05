// A loopback listener whose every connection is handed to a script, for
// tests that need a server to misbehave at the socket level.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// Accepts connections one at a time on a background thread, runs the script on each and then
// closes it, so a second client waits in the backlog until the script returns. The destructor sets
// stop_ and joins the thread, so a script that loops has to check stopping() or end through
// wait_for_close or hold.
class RawServer {
 public:
  using Script = std::function<void(int fd, RawServer& server)>;

  // rcvbuf > 0 limits the accepted sockets' receive buffer.
  explicit RawServer(Script script, int rcvbuf = 0, int family = AF_INET) : script_(std::move(script)) {
    listen_fd_ = ::socket(family, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket before listen, so accepted sockets start with it; a small buffer
    // lets a test stall a client's sends.
    if (rcvbuf > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (family == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      // The zeroed port lets the kernel choose a free one; getsockname reads the chosen port back
      // for url().
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    // ok_ reflects only bind and listen; a test should check ok() before it relies on port().
    ok_ = ok_ && ::listen(listen_fd_, 16) == 0;
    // The thread starts last, so run() sees listen_fd_ and script_ already set.
    thread_ = std::thread([this] { run(); });
  }

  ~RawServer() {
    // stop_ is atomic because the accept thread and running scripts read it; the join waits for
    // the current script to return.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  bool stopping() const { return stop_; }
  // The host is pasted in as given, so an IPv6 server needs a bracketed host to form a valid URL.
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/up") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // The request head (up to the blank line); what follows stays in `rest`.
  static std::string read_head(int fd, std::string& rest) {
    std::string buf;
    size_t end;
    char chunk[4096];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // EOF or an error before the blank line gives an empty head, and rest is left untouched.
      if (n <= 0) return {};
      buf.append(chunk, static_cast<size_t>(n));
    }
    // The head keeps its last header's CRLF (end + 2), so header() can find every line by the CRLF
    // before it.
    rest = buf.substr(end + 4);
    return buf.substr(0, end + 2);
  }

  static std::optional<std::string> header(const std::string& head, std::string_view name) {
    size_t pos = head.find("\r\n");
    // The pos + 2 bound stops at that trailing CRLF, so no empty line past it is parsed. The first
    // line is skipped because the scan starts after its CRLF.
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next - pos - 2);
      size_t colon = line.find(':');
      // The name must match case-insensitively and in full (colon == name.size()); the first match
      // wins, its leading spaces are stripped, and an all-space value gives an empty string.
      if (colon != std::string::npos && strncasecmp(line.c_str(), std::string(name).c_str(), colon) == 0 &&
          colon == name.size())
        return line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                               ? line.size()
                               : line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    return std::nullopt;
  }

  // Reads until `total` bytes of body (counting `rest`) or EOF; calls
  // `sink` with each piece.
  static size_t read_body(int fd, std::string rest, size_t total,
                          const std::function<void(std::string_view)>& sink = nullptr) {
    // rest counts toward total. For example, with total 10 and 4 bytes already in rest, at most 6
    // more are read, so bytes past total stay in the socket.
    size_t got = rest.size();
    if (sink) sink(rest);
    std::vector<char> chunk(64 * 1024);
    while (got < total) {
      ssize_t n = ::recv(fd, chunk.data(), std::min(chunk.size(), total - got), 0);
      // EOF or an error ends the read early; the caller compares the returned count with total.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (sink) sink(std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
    return got;
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE in the test process; any
      // error ends the send quietly.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Waits until the client closes or the server stops.
  void wait_for_close(int fd) {
    char c[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Polls in 50 ms steps so a stop is noticed quickly. A recv of 0 or an error means the
      // client is gone, and any data read is thrown away.
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, c, sizeof c, 0) <= 0) return;
    }
  }

  // Holds the connection without reading until the server stops.
  void hold() {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Linger with a zero timeout makes the close that run() does after the script send RST instead
  // of FIN.
  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll replaces a blocking accept, so the loop can notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      script_(fd, *this);
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvel::testing
