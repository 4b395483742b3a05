// The backend client of one command: authenticated exchanges under the
// service cooldown, PostgREST functions and selects, and the cut-down
// context that worker threads use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cooldown.hpp"
#include "backend/credentials.hpp"
#include "backend/http.hpp"
#include "backend/query.hpp"
#include "backend/service_state.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

struct ApiClient {
  std::string base_url;
  std::string anon_key;
  TokenService token_service;
  std::optional<Credentials> credentials;
  std::optional<LifecycleClaim> claim;
  std::shared_ptr<HttpClient> http;
  SharedServiceState state;

  // The signed-in user's id, or "".
  std::string user_id() const { return credentials ? credentials->user_id : std::string(); }
};

// What worker threads use: a fixed token that is never refreshed.
struct StorageContext {
  std::string base_url;
  std::string anon_key;
  std::string access_token;
  std::shared_ptr<HttpClient> http;
  SharedServiceState state;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// Whether a command needs someone signed in to build its client.
enum class SignIn { Optional, Required };
// Loads the stored sign-in and builds the command's HTTP client. With
// SignIn::Required and nobody signed in: NotLoggedIn.
Result<ApiClient> new_api_client(SignIn sign_in, SharedServiceState state);

// What an exchange does with a 401 answer: report it as the error, or
// refresh the session once and resend.
enum class On401 { Report, RefreshAndResend };

// One exchange: cooldown check, a valid token, the request, the cooldown
// record of the answer, and with On401::RefreshAndResend one refresh and
// resend after a 401.
// A 2xx answer whose body broke off is a network fault.
Result<Response> send_request(ApiClient& client, std::string_view method, std::string_view url,
                              const QueryPairs& pairs, const std::optional<Json>& body, On401 on_401);

// send_request with the body already serialised as JSON text.
Result<Response> send_json_text(ApiClient& client, std::string_view method, std::string_view url,
                                const QueryPairs& pairs, const std::optional<std::string>& body,
                                On401 on_401);

// POST {base}/rest/v1/rpc/{name}; an empty answer is null.
Result<Json> call_rpc(ApiClient& client, std::string_view name, const Json& params);
// call_rpc with the parameter object given as its compact JSON text, for a
// large body built piece by piece.
Result<Json> call_rpc_text(ApiClient& client, std::string_view name, const std::string& params);
// GET {base}/rest/v1/{table}; a non-array answer is one row.
Result<std::vector<Json>> select_rows(ApiClient& client, std::string_view table, const QueryPairs& pairs);

Result<StorageContext> storage_context(ApiClient& client);
// The call_rpc exchange on a context: no refresh, a 401 is Denied.
Result<Json> rpc_with_context(const StorageContext& context, std::string_view name, const Json& params);

// One request under the service cooldown: check, send, record. The answer
// keeps any body failure for the caller to judge.
Result<HttpResponse> service_exchange(const HttpClient& http, ServiceState& state,
                                      const HttpRequest& request);

// The access token, refreshed first when it expires within 60 s.
Result<std::string> current_access_token(ApiClient& client);
// Refreshes under the credentials lock, adopting a token that another
// process stored for the same user.
Status refresh_session(ApiClient& client);
// Stores a new sign-in under the credentials lock and makes it the client's.
Status store_credentials(ApiClient& client, Credentials credentials);

}  // namespace korvel
