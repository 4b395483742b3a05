// The blocking HTTP client every backend call goes through (libcurl), and
// the classification of exchanges that got no usable answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// The longest answer body the client holds. Every answer it carries is
// JSON parsed whole in memory (a function result, a page of rows, an error
// text), so it shares the upload transport's cap: a body this size is
// already far past any reply the backend gives, and anything longer is a
// broken or hostile server, not data to keep.
inline constexpr std::size_t kAnswerBodyCap = 16 * 1024 * 1024;

// How every backend request follows redirects: only to the first request's
// own origin (scheme, host and port), so its keys and tokens go nowhere
// else, and at most 10 in a row; a 303, and a 301 or 302 after a POST, go
// on as a GET without a body. The copy of the request made to follow one
// is wiped when it goes, as its body may hold a password.
class RedirectChain {
 public:
  static constexpr int kMaxRedirects = 10;

  explicit RedirectChain(const HttpRequest& first);
  ~RedirectChain();
  RedirectChain(const RedirectChain&) = delete;
  RedirectChain& operator=(const RedirectChain&) = delete;

  // The request to send next.
  const HttpRequest& current() const { return copy_ ? *copy_ : first_; }
  // After an answer of `status` whose redirect target is `target` ("" when
  // it has none): true when current() is now the request that follows it,
  // false when the answer stands as it came, a failure past 10 redirects.
  std::expected<bool, HttpFailure> follow(std::uint16_t status, std::string target);

 private:
  const HttpRequest& first_;
  std::string origin_;
  std::optional<HttpRequest> copy_;
  int hops_ = 0;
};

// True for the statuses that redirect when they carry a Location.
bool is_redirect_status(long status);

// One client per command, shared by every exchange of the command and by
// worker threads; it speaks HTTP/1.1 over http or https only, and open
// connections are reused. Each request is limited to the timeout from
// connecting to the end of the body, follows redirects as RedirectChain
// says, sends "Accept: */*" and no User-Agent, sends its path as given,
// and refuses a header that is not sendable_header. An answer body over
// kAnswerBodyCap breaks off as a body failure.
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
