#include "backend/http.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "backend/curl_support.hpp"
#include "util/ascii.hpp"

namespace korvel {
namespace {

using ascii::iequals;

// What the callbacks collect during one exchange.
struct HttpExchange {
  const HttpRequest* request = nullptr;
  ResponseHead head;
  std::string body;
  bool over_cap = false;
};

size_t on_http_header(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpExchange*>(user)->head.take(std::string_view(data, size * count));
  return size * count;
}

size_t on_http_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  std::string_view chunk(data, size * count);
  // A redirect's own body is not the answer's.
  const ResponseHead& head = ex->head;
  bool hop = is_redirect_status(head.status) &&
             std::any_of(head.fields.begin(), head.fields.end(),
                         [](const HttpHeader& h) { return iequals(h.name, "Location"); });
  if (ex->request->body_sink && !hop) return ex->request->body_sink(chunk) ? chunk.size() : 0;
  std::string& body = ex->body;
  if (chunk.size() > kAnswerBodyCap - body.size()) {
    ex->over_cap = true;
    return 0;
  }
  // Grown by hand so that the buffer itself never outgrows the cap (a
  // string's own growth, reserve included, may double past it).
  if (body.size() + chunk.size() > body.capacity()) {
    std::string grown;
    grown.reserve(std::min(kAnswerBodyCap, std::max(2 * body.capacity(), body.size() + chunk.size())));
    grown.append(body);
    body.swap(grown);
  }
  body.append(chunk);
  return chunk.size();
}

// The members of the comma lists that every field of that name holds, in
// order and trimmed: "a, b" and a later "c" give a, b and c.
std::vector<std::string_view> list_members(const HttpResponse& response, std::string_view name) {
  std::vector<std::string_view> members;
  for (const auto& h : response.headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    for (std::size_t comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
      members.push_back(ascii::trim(rest.substr(0, comma)));
      rest.remove_prefix(comma + 1);
    }
    members.push_back(ascii::trim(rest));
  }
  return members;
}

// Whether a Transfer-Encoding header lists chunked: only then does libcurl
// frame the body itself (any other coding, identity included, leaves the
// body's end to the Content-Length or the close).
bool chunked_body(const HttpResponse& response) {
  return std::ranges::any_of(list_members(response, "Transfer-Encoding"),
                             [](std::string_view coding) { return iequals(coding, "chunked"); });
}

// A plain decimal number without its leading zeros, kept as text as it may
// not fit any integer; nullopt for anything else, a sign or a blank included.
std::optional<std::string_view> plain_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t digits = text.find_first_not_of('0');
  return digits == std::string_view::npos ? std::string_view("0") : text.substr(digits);
}

// The length the answer's Content-Length declares; nullopt when it declares
// none to hold the body to, an error when a 2xx answer's is not one length.
// libcurl takes a sign, trailing text, a list's first member and the first
// of two fields, and reads a length too large for it as none, ending the
// body at the close instead: so every field of a 2xx answer, and every
// member of a list, must give the same plain number. Other answers are held
// only to a first field that is one.
std::expected<std::optional<std::string_view>, std::string> declared_length(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    auto first = std::ranges::find_if(response.headers,
                                      [](const HttpHeader& h) { return iequals(h.name, "Content-Length"); });
    if (first == response.headers.end()) return std::nullopt;
    return plain_number(first->value);
  }
  std::optional<std::string_view> length;
  for (std::string_view member : list_members(response, "Content-Length")) {
    const std::optional<std::string_view> number = plain_number(member);
    if (!number || (length && *length != *number))
      return std::unexpected("the answer's Content-Length does not give one plain length");
    length = number;
  }
  return length;
}

// The failure of an answer whose body ended short of its Content-Length, or
// of a 2xx answer whose Content-Length is not one plain length: libcurl
// would end such a body at a clean close, or at a length the server did not
// give alone, and a cut-off answer would pass as whole.
std::optional<HttpFailure> short_body(const HttpResponse& response, std::string_view method,
                                      curl_off_t received) {
  if (method == "HEAD" || response.status == 204 || response.status == 304) return std::nullopt;
  if (chunked_body(response)) return std::nullopt;
  const auto declared = declared_length(response);
  if (!declared) return HttpFailure{declared.error(), false, true, true};
  if (!*declared) return std::nullopt;
  const std::string_view length = **declared;
  const std::string got = std::to_string(received);
  // Compared as decimal texts: the declared length may not fit any integer.
  if (length.size() < got.size() || (length.size() == got.size() && length <= got)) return std::nullopt;
  return HttpFailure{"the answer's body ended after " + got + " of the " + std::string(length) +
                         " bytes its Content-Length gives",
                     false, true, true};
}

// Overwrites a body that may hold a secret before it is dropped.
void wipe_body(std::optional<std::string>& body) {
  if (body && !body->empty()) OPENSSL_cleanse(body->data(), body->size());
  body.reset();
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared, long timeout_ms)
    : shared_(std::move(shared)), timeout_ms_(timeout_ms) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(long timeout_ms) {
  curl_init_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(CommandError::other("could not build the HTTP client"));
  CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, d);
  if (rc != CURLSHE_OK)
    return std::unexpected(
        CommandError::other(std::string("could not build the HTTP client: ") + curl_share_strerror(rc)));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), timeout_ms));
}

namespace {

// Scheme, host and port of a URL, lower-cased by the URL parser; empty
// when it does not parse.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectChain::RedirectChain(const HttpRequest& first) : first_(first), origin_(origin_of(first.url)) {}

RedirectChain::~RedirectChain() {
  if (copy_) wipe_body(copy_->body);
}

std::expected<bool, HttpFailure> RedirectChain::follow(std::uint16_t status, std::string target) {
  if (target.empty()) return false;
  if (hops_ == kMaxRedirects)
    return std::unexpected(HttpFailure{"Maximum (10) redirects followed", false, false, false});
  if (origin_.empty() || origin_of(target) != origin_) return false;
  ++hops_;
  // The request is copied only to follow a redirect, so a body holding a
  // secret has no stray copy once its owner wipes it.
  if (!copy_) copy_ = first_;
  HttpRequest& hop = *copy_;
  // 301, 302 and 303 turn a POST into a GET without a body, as browsers do.
  if ((status == 303 && hop.method != "HEAD") || (hop.method == "POST" && status != 307 && status != 308)) {
    hop.method = "GET";
    wipe_body(hop.body);
    std::erase_if(hop.headers, [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); });
  }
  hop.url = std::move(target);
  return true;
}

// Redirects are followed here rather than by libcurl so that the request's
// headers (keys and tokens among them) only ever go back to the origin they
// were meant for; a redirect elsewhere is returned as it came.
std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  RedirectChain chain(request);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string next;
    auto answer = send_once(chain.current(), std::max<long>(1, static_cast<long>(left.count())), &next);
    if (!answer) return answer;
    auto followed = chain.follow(answer->status, std::move(next));
    if (!followed) return std::unexpected(std::move(followed.error()));
    if (!*followed) return answer;
  }
}

std::expected<HttpResponse, HttpFailure> HttpClient::send_once(const HttpRequest& request, long timeout_ms,
                                                               std::string* redirect_to) const {
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpFailure{"could not start a request", false, false, false});

  HttpExchange ex;
  ex.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  headers = curl_slist_append(headers, "Accept: */*");
  for (const auto& hd : request.headers) {
    if (!ascii::sendable_header(hd.name, hd.value)) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
      return std::unexpected(
          HttpFailure{"cannot build the request: invalid header " + hd.name, false, false, false});
    }
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
  }
  // No 100-continue round trip, and no implied form content type.
  headers = curl_slist_append(headers, "Expect:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as signed: libcurl would drop "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_http_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_http_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const std::string& method = request.method;
  if (method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body || method == "POST") {
      static const char kEmpty[] = "";
      const char* data = request.body ? request.body->data() : kEmpty;
      size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t received = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
  if (code == CURLE_OK && is_redirect_status(status)) {
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) *redirect_to = location;
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  HttpResponse response;
  if (code == CURLE_OK) {
    response.status = static_cast<std::uint16_t>(status);
    response.headers = std::move(ex.head.fields);
    response.body = std::move(ex.body);
    if (redirect_to->empty()) response.body_failure = short_body(response, method, received);
    return response;
  }

  HttpFailure failure = ex.over_cap ? HttpFailure{"response body larger than 16 MiB", false, true, false}
                                    : curl_failure(code, os_errno, errbuf, ex.head.done);
  if (!failure.in_body) return std::unexpected(std::move(failure));

  response.status = ex.head.status;
  response.headers = std::move(ex.head.fields);
  response.body = std::move(ex.body);
  response.body_failure = std::move(failure);
  return response;
}

Fault network_fault(const HttpFailure& failure, bool reading_body) {
  std::string message = "network error: " + failure.description;
  if (failure.timed_out) return {message + " (timed out)", "timeout", reading_body ? "stall" : "header"};
  if (failure.in_body) return {std::move(message), "network", "malformed_body"};
  if (failure.reset) return {std::move(message), "network", "reset"};
  return {std::move(message), "network", std::nullopt};
}

}  // namespace korvel
