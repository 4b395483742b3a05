// The blocking HTTP client every backend call goes through (libcurl), and
// the classification of exchanges that got no usable answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // with its query
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // When set, body bytes go here instead of into HttpResponse::body;
  // returning false aborts the exchange as a body failure.
  std::function<bool(std::string_view)> body_sink;
};

// An exchange that failed, with what the classification needs to know.
struct HttpFailure {
  std::string description;  // one line, the client's own text
  bool timed_out = false;
  bool in_body = false;  // the answer's head had arrived; its body broke off
  bool reset = false;    // connection reset or aborted, broken pipe, early EOF
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, raw values
  std::string body;
  // Set when the body broke off while being read; body holds what came.
  std::optional<HttpFailure> body_failure;

  // The first header of that name (case-insensitive), value trimmed of
  // surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
};

// One client per command, shared by every exchange of the command and by
// worker threads; it speaks HTTP/1.1 over http or https only, and open
// connections are reused. Each request is limited to
// the timeout from connecting to the end of the body, follows at most 10
// redirects within the request's own origin, sends "Accept: */*" and no
// User-Agent.
class HttpClient {
 public:
  static constexpr long kDefaultTimeoutMs = 30'000;

  // Other with the client's error text when it cannot be built.
  static Result<std::shared_ptr<HttpClient>> create(long timeout_ms = kDefaultTimeoutMs);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An answer (its body may have broken off), or the failure that kept any
  // answer from arriving.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

 private:
  struct Shared;
  explicit HttpClient(std::unique_ptr<Shared> shared, long timeout_ms);
  // One exchange without following redirects; a redirect's target goes to
  // redirect_to.
  std::expected<HttpResponse, HttpFailure> send_once(const HttpRequest& request, long timeout_ms,
                                                     std::string* redirect_to) const;
  std::unique_ptr<Shared> shared_;
  long timeout_ms_;
};

// "network error: {}" classified as timeout/network with code "stall" or
// "header", "malformed_body", "reset" or none.
Fault network_fault(const HttpFailure& failure, bool reading_body);

}  // namespace korvel
