/*
 * Works out the store's S3 endpoint, either from the KORVEL_STORAGE_S3_URL setting or by rewriting
 * the backend URL, and splits it into a StoreClient's origin, Host value and path prefix.
 * open_store_client fills the rest of the client from the API client and its access token, and
 * must succeed before anything can be signed. sign_s3_request_at adds the host, payload hash, date
 * and session token headers, then a SigV4 authorization over them. send_s3_request checks the
 * service cooldown, signs, sends through service_exchange and turns the answer into a body or an
 * error. All URL parsing uses libcurl's URL API, with handles held by a unique_ptr that frees
 * them.
 */
#include "store/store_client.hpp"

#include <curl/curl.h>

#include <memory>

#include "build_settings.hpp"
#include "foundation/state_home.hpp"
#include "util/digest.hpp"

namespace korvel {

namespace {

// The Other error text used by every rejection in set_s3_endpoint except the percent-escape one.
constexpr std::string_view kInvalidEndpoint = "invalid S3 endpoint URL";

// Deleter so that a parsed handle is released with curl_url_cleanup on every return path.
struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// Returns a copy of one URL part, or nullopt when libcurl reports an error (for example an absent
// part) or hands back null; the libcurl string is freed once it has been copied.
std::optional<std::string> url_part(CURLU* h, CURLUPart what, unsigned flags = 0) {
  char* part = nullptr;
  if (curl_url_get(h, what, &part, flags) != CURLUE_OK || !part) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

// Gives a null Url when libcurl cannot allocate a handle or rejects the text.
// CURLU_NON_SUPPORT_SCHEME lets unknown schemes parse so that set_s3_endpoint can reject them
// itself, and CURLU_PATH_AS_IS keeps "." and ".." segments as written.
Url parse_url(std::string_view text) {
  Url h(curl_url());
  if (!h) return h;
  std::string s(text);
  if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    h.reset();
  return h;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string s3_endpoint_text() {
  // An explicit setting is returned as it stands; set_s3_endpoint is what checks it.
  if (auto v = env_setting("KORVEL_STORAGE_S3_URL")) return *v;
  const std::string backend = backend_url();
  Url h = parse_url(backend);
  auto host = h ? url_part(h.get(), CURLUPART_HOST) : std::nullopt;
  // If the backend URL does not parse or has no host, the path is appended to the text instead.
  if (!h || !host || host->empty()) return without_trailing_slashes(backend) + "/storage/v1/s3";
  const std::string_view suffix = build::kPlatformDomainSuffix;
  // Only a single-label prefix is rewritten: a host "p" + suffix, where p has no dot, becomes
  // "p.storage" + suffix. A deeper host, or one equal to the suffix, stays as it is, and an empty
  // suffix turns the rewrite off.
  if (!suffix.empty() && host->ends_with(suffix)) {
    std::string_view ref(*host);
    ref.remove_suffix(suffix.size());
    if (!ref.empty() && ref.find('.') == std::string_view::npos) {
      std::string storage_host = std::string(ref) + ".storage" + std::string(suffix);
      curl_url_set(h.get(), CURLUPART_HOST, storage_host.c_str(), 0);
    }
  }
  curl_url_set(h.get(), CURLUPART_PATH, "/storage/v1/s3", 0);
  curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto url = url_part(h.get(), CURLUPART_URL);
  // If libcurl cannot render the URL, the raw backend text plus the path is used.
  return without_trailing_slashes(url.value_or(backend + "/storage/v1/s3"));
}

// Every check comes before the first write to client, so a refused endpoint leaves the client
// unchanged.
Status set_s3_endpoint(StoreClient& client, std::string_view endpoint) {
  auto invalid = [] { return std::unexpected(CommandError::other(std::string(kInvalidEndpoint))); };
  Url h = parse_url(endpoint);
  if (!h) return invalid();
  auto scheme = url_part(h.get(), CURLUPART_SCHEME);
  auto host = url_part(h.get(), CURLUPART_HOST);
  // Only http and https with a nonempty host pass; user, password, query and fragment are refused
  // below.
  if (!scheme || (*scheme != "https" && *scheme != "http") || !host || host->empty()) return invalid();
  if (url_part(h.get(), CURLUPART_USER) || url_part(h.get(), CURLUPART_PASSWORD) ||
      url_part(h.get(), CURLUPART_QUERY) || url_part(h.get(), CURLUPART_FRAGMENT))
    return invalid();
  // A path of "/" becomes an empty prefix.
  std::string path = without_trailing_slashes(url_part(h.get(), CURLUPART_PATH).value_or(""));
  if (path.find('%') != std::string::npos)
    return std::unexpected(CommandError::other("S3 endpoint path must not contain percent escapes"));

  std::string authority = *host;
  if (auto port = url_part(h.get(), CURLUPART_PORT)) {
    const std::string default_port = *scheme == "https" ? "443" : "80";
    if (*port != default_port) authority += ":" + *port;
  }
  client.origin = *scheme + "://" + authority;
  client.host = authority;
  client.path_prefix = path;
  return {};
}

// Fails first on a missing token, then on a refused endpoint. The token becomes the session token
// sent with each request, and anon_key becomes the signing secret.
Result<StoreClient> open_store_client(ApiClient& api) {
  auto token = current_access_token(api);
  if (!token) return std::unexpected(token.error());
  StoreClient client;
  if (auto set = set_s3_endpoint(client, s3_endpoint_text()); !set) return std::unexpected(set.error());
  client.region = backend_region();
  client.access_key_id = storage_access_key_id();
  client.secret = anon_key();
  client.session_token = std::move(*token);
  client.http = api.http;
  client.state = api.state;
  return client;
}

Result<SignedRequest> sign_s3_request_at(const StoreClient& client, std::string_view method,
                                         std::string_view bucket, std::string_view key,
                                         const sigv4::QueryList& query, sigv4::HeaderMap headers,
                                         std::string_view payload_sha256, std::time_t now) {
  if (bucket.empty() || bucket.find('/') != std::string_view::npos || key.empty())
    return std::unexpected(CommandError::other("invalid S3 bucket or object key"));
  const std::string uri = sigv4::canonical_uri(client.path_prefix, bucket, key);
  const std::string canonical_query = sigv4::canonical_query(query);
  const auto [date, timestamp] = sigv4::amz_date(now);
  // These four headers go to sigv4::sign with the caller's headers and overwrite any caller values
  // under the same names.
  headers["host"] = client.host;
  headers["x-amz-content-sha256"] = std::string(payload_sha256);
  headers["x-amz-date"] = timestamp;
  headers["x-amz-security-token"] = client.session_token;
  if (!sigv4::valid_method(method))
    return std::unexpected(CommandError::other("invalid method " + std::string(method)));

  const sigv4::Credentials credentials{client.access_key_id, client.secret, client.region, "s3"};
  auto signed_parts =
      sigv4::sign(method, uri, canonical_query, headers, payload_sha256, credentials, timestamp);
  // Authorization is added only after signing, so it is not among the headers passed to the
  // signer.
  headers["authorization"] = std::move(signed_parts.authorization);

  SignedRequest out;
  // The URL path is the canonical URI itself, so the path sent is the one that was signed; "?" is
  // added only for a nonempty query.
  out.url = client.origin + uri;
  if (!canonical_query.empty()) out.url += "?" + canonical_query;
  out.headers = std::move(headers);
  return out;
}

Result<SignedRequest> sign_s3_request(const StoreClient& client, std::string_view method,
                                      std::string_view bucket, std::string_view key,
                                      const sigv4::QueryList& query, sigv4::HeaderMap headers,
                                      std::string_view payload_sha256) {
  // Signs with std::time(nullptr); sign_s3_request_at takes a fixed time instead.
  return sign_s3_request_at(client, method, bucket, key, query, std::move(headers), payload_sha256,
                            std::time(nullptr));
}

Result<std::string> send_s3_request(const StoreClient& client, std::string_view method,
                                    std::string_view bucket, std::string_view key,
                                    const sigv4::QueryList& query, const sigv4::HeaderMap& headers,
                                    std::string_view body) {
  // A closed cooldown fails the call before anything is signed or sent.
  if (auto open = check_cooldown(*client.state); !open) return std::unexpected(open.error());
  auto signed_request =
      sign_s3_request(client, method, bucket, key, query, headers, sigv4::payload_sha256_hex(body));
  if (!signed_request) return std::unexpected(signed_request.error());

  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(signed_request->url);
  for (auto& [name, value] : signed_request->headers) request.headers.push_back({name, value});
  // A body is attached when nonempty, and for POST and PUT even when empty, so those send an empty
  // body rather than none.
  if (!body.empty() || method == "POST" || method == "PUT") request.body = std::string(body);

  auto answer = service_exchange(*client.http, *client.state, request);
  if (!answer) return std::unexpected(answer.error());
  // A failure while reading the body is a network Transfer error even if the status was 2xx.
  if (answer->body_failure)
    return std::unexpected(CommandError::transfer(network_fault(*answer->body_failure, true)));
  if (answer->status >= 200 && answer->status < 300) return std::move(answer->body);
  // Every status outside 200 to 299, including 1xx and 3xx, goes to s3_error_fault together with
  // the body.
  return std::unexpected(s3_error_fault(answer->status, answer->body));
}

}  // namespace korvel
