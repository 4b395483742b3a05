// A tiny HTTP/1.1 server on 127.0.0.1 for the client tests: one
// connection at a time, each answered by the handler and then closed.
#pragma once

#include <strings.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "raw_server.hpp"

namespace korvel::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Looks the name up without regard to case through strcasecmp and returns the value of the first
  // matching header, so of two headers with one name only the earlier is seen; no match gives
  // nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool cut_body = false;       // promise more bytes than are sent, then close
  bool close_at_once = false;  // close without any answer
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // Returns a copy taken under the lock, so the test thread can read it while the serving thread
  // may still append.
  std::vector<SeenRequest> requests() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  // Makes one recv of at most 4096 bytes and appends it. A closed peer (0) or an error (negative)
  // gives false, and serve then drops the request.
  static bool read_more(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // The request line is split at its first and its last space: "POST /up?a=1 HTTP/1.1" gives
  // method "POST" and target "/up?a=1".
  void serve(int fd) {
    std::string rest;
    const std::string head = RawServer::read_head(fd, rest);
    if (head.empty()) return;
    SeenRequest req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // pos sits on each "\r\n" in turn and a line is taken after it. Lines without a colon are
    // skipped, and leading spaces are trimmed from values.
    for (size_t pos = line_end; pos != std::string::npos && pos + 2 < head.size();) {
      size_t start = pos + 2;
      size_t next = head.find("\r\n", start);
      std::string line = head.substr(start, next - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      pos = next;
    }
    // Bytes that read_head took past the head start the body. If the peer closes before
    // Content-Length bytes arrive, the request is neither recorded nor answered.
    req.body = std::move(rest);
    while (req.body.size() < content_length)
      if (!read_more(fd, req.body)) return;
    {
      // Recorded before the handler runs, so requests() shows it even when the reply closes at
      // once.
      std::lock_guard g(mu_);
      seen_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.close_at_once) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // With cut_body the Content-Length is 100 more than is sent: a 2-byte body is announced as
    // 102.
    size_t promised = reply.body.size() + (reply.cut_body ? 100 : 0);
    out += "Content-Length: " + std::to_string(promised) + "\r\nConnection: close\r\n\r\n" + reply.body;
    RawServer::send_all(fd, out);
  }

  Handler handler_;
  // Guards seen_ between the serving thread and requests(); mutable so the const requests() can
  // lock it.
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  // Last, so that its thread stops before what it serves with goes.
  RawServer listener_{[this](int fd, RawServer&) { serve(fd); }};
};

}  // namespace korvel::testing
