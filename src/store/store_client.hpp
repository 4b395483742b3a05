// The S3 endpoint of the workspace store and the signed control requests
// sent to it under the service cooldown.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api.hpp"
#include "backend/http.hpp"
#include "backend/service_state.hpp"
#include "foundation/error.hpp"
#include "store/s3_replies.hpp"
#include "store/sigv4.hpp"

namespace korvel {

struct StoreClient {
  std::string origin;       // "scheme://host[:port]"
  std::string path_prefix;  // without trailing '/'
  std::string host;         // the Host header value
  std::string region;
  std::string access_key_id;
  std::string secret;  // the signing secret, never sent
  std::string session_token;
  std::shared_ptr<HttpClient> http;
  SharedServiceState state;
};

// The endpoint text: KORVEL_STORAGE_S3_URL, else derived from the backend
// URL (hosted project hosts gain ".storage.").
std::string s3_endpoint_text();
// Fills origin, path prefix and host from an endpoint text, or Other
// "invalid S3 endpoint URL" / "S3 endpoint path must not contain percent
// escapes".
Status set_s3_endpoint(StoreClient& client, std::string_view endpoint);

Result<StoreClient> open_store_client(ApiClient& api);

struct SignedRequest {
  std::string url;
  sigv4::HeaderMap headers;
};

// Signs with the current time.
Result<SignedRequest> sign_s3_request(const StoreClient& client, std::string_view method,
                                      std::string_view bucket, std::string_view key,
                                      const sigv4::QueryList& query, sigv4::HeaderMap headers,
                                      std::string_view payload_sha256);
// The same at a given time (tests).
Result<SignedRequest> sign_s3_request_at(const StoreClient& client, std::string_view method,
                                         std::string_view bucket, std::string_view key,
                                         const sigv4::QueryList& query, sigv4::HeaderMap headers,
                                         std::string_view payload_sha256, std::time_t now);

// One control request: cooldown check, sign, send, record the answer in
// the cooldown. 2xx gives the body; any other status s3_error_fault.
Result<std::string> send_s3_request(const StoreClient& client, std::string_view method,
                                    std::string_view bucket, std::string_view key,
                                    const sigv4::QueryList& query, const sigv4::HeaderMap& headers,
                                    std::string_view body);

}  // namespace korvel
