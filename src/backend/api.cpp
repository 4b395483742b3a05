/*
 * Builds the command's backend client and runs its HTTP exchanges. Each exchange checks the shared
 * service cooldown, attaches a current token, sends, and records the answer's status and
 * Retry-After so that later calls see any cooldown. send_request serialises its JSON body and
 * hands it to send_json_text, which the RPC and select paths share; a 401 there leads to one
 * session refresh and one resend. finish_answer then turns a cut-off 2xx body into a transfer
 * error before rpc_result or select_rows map the status and parse the JSON. The StorageContext
 * path keeps a fixed token and goes through service_exchange, with no refresh.
 */
#include "backend/api.hpp"

#include <algorithm>

#include "backend/error_text.hpp"
#include "foundation/state_home.hpp"

namespace korvel {
namespace {

bool all_blank(std::string_view s) {
  // std::all_of is true on an empty range, so an empty body counts as blank and an RPC answer with
  // no body becomes JSON null.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

HttpRequest rpc_request(std::string_view base_url, std::string_view name, const Json& params) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base_url) + "/rest/v1/rpc/" + std::string(name);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump_compact(params);
  return request;
}

// The body rule shared by both RPC paths, after the status mapping.
Result<Json> rpc_result(const Response& response) {
  // The status is judged before the body, so a 300-or-above answer becomes status_error with its
  // body even when that body is valid JSON.
  if (response.status >= 300) return std::unexpected(status_error(response.status, response.body));
  if (all_blank(response.body)) return Json(nullptr);
  auto parsed = json::parse(response.body);
  if (!parsed) return std::unexpected(CommandError::api("rpc response was not JSON"));
  return std::move(*parsed);
}

// A successful answer must come whole; any other keeps what the rules say
// of an unreadable body: it counts as empty.
Result<Response> finish_answer(HttpResponse&& answer) {
  if (answer.body_failure) {
    if (answer.status >= 200 && answer.status < 300)
      return std::unexpected(CommandError::transfer(network_fault(*answer.body_failure, true)));
    // A non-2xx answer whose body broke off keeps its status with an empty body; for example, a
    // cut-off 500 becomes Response{500, ""}.
    answer.body.clear();
  }
  return Response{answer.status, std::move(answer.body)};
}

}  // namespace

Result<ApiClient> new_api_client(SignIn sign_in, SharedServiceState state) {
  // The stored sign-in is read before the Required check, so SignIn::Optional commands go on with
  // no credentials.
  std::optional<Credentials> credentials = read_credentials();
  if (sign_in == SignIn::Required && !credentials)
    return std::unexpected(CommandError::not_logged_in(std::string(kNotLoggedIn)));
  auto http = HttpClient::create();
  if (!http) return std::unexpected(http.error());
  ApiClient client;
  client.base_url = backend_url();
  client.anon_key = anon_key();
  client.token_service = TokenService{client.base_url, client.anon_key, *http};
  client.credentials = std::move(credentials);
  client.claim = state->claim;
  client.http = std::move(*http);
  client.state = std::move(state);
  return client;
}

Result<HttpResponse> service_exchange(const HttpClient& http, ServiceState& state,
                                      const HttpRequest& request) {
  // The cooldown is checked before sending, so nothing is requested while one is in force.
  if (auto open = check_cooldown(state); !open) return std::unexpected(open.error());
  auto sent = http.send(request);
  if (!sent) return std::unexpected(CommandError::transfer(network_fault(sent.error(), false)));
  // Every answered request is recorded, whatever its status; a transport failure returns before
  // this and records nothing.
  record_service_response(state, sent->status, retry_after_value(*sent));
  return std::move(*sent);
}

Result<Response> send_request(ApiClient& client, std::string_view method, std::string_view url,
                              const QueryPairs& pairs, const std::optional<Json>& body, On401 on_401) {
  std::optional<std::string> text;
  if (body) text = json::dump_compact(*body);
  return send_json_text(client, method, url, pairs, text, on_401);
}

Result<Response> send_json_text(ApiClient& client, std::string_view method, std::string_view url,
                                const QueryPairs& pairs, const std::optional<std::string>& body,
                                On401 on_401) {
  // The cooldown is checked before the token is fetched, so no refresh is attempted while a
  // cooldown is in force.
  if (auto open = check_cooldown(*client.state); !open) return std::unexpected(open.error());
  auto token = current_access_token(client);
  if (!token) return std::unexpected(token.error());

  HttpRequest request;
  request.method = std::string(method);
  request.url = url_with_query(url, pairs);
  add_auth_headers(request, client.anon_key, *token);
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(CommandError::transfer(network_fault(sent.error(), false)));
  record_service_response(*client.state, sent->status, retry_after_value(*sent));

  if (sent->status == 401 && on_401 == On401::RefreshAndResend) {
    if (auto refreshed = refresh_session(client); !refreshed) return std::unexpected(refreshed.error());
    // The resend uses On401::Report, so a second 401 comes back as an ordinary Response and the
    // recursion goes at most one level deep.
    return send_json_text(client, method, url, pairs, body, On401::Report);
  }
  return finish_answer(std::move(*sent));
}

Result<Json> call_rpc(ApiClient& client, std::string_view name, const Json& params) {
  return call_rpc_text(client, name, json::dump_compact(params));
}

Result<Json> call_rpc_text(ApiClient& client, std::string_view name, const std::string& params) {
  auto response = send_json_text(client, "POST", client.base_url + "/rest/v1/rpc/" + std::string(name), {},
                                 params, On401::RefreshAndResend);
  if (!response) return std::unexpected(response.error());
  return rpc_result(*response);
}

Result<std::vector<Json>> select_rows(ApiClient& client, std::string_view table, const QueryPairs& pairs) {
  auto response = send_request(client, "GET", client.base_url + "/rest/v1/" + std::string(table), pairs,
                               std::nullopt, On401::RefreshAndResend);
  if (!response) return std::unexpected(response.error());
  // send_request returns answers of any status, so select_rows maps the error status itself.
  if (response->status >= 300) return std::unexpected(status_error(response->status, response->body));
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(CommandError::api("select response was not JSON"));
  std::vector<Json> rows;
  // An array answer is split into rows; any other JSON value becomes the only row, so {"id":1}
  // gives a vector of one.
  if (parsed->is_array()) {
    rows.reserve(parsed->size());
    for (Json& row : *parsed) rows.push_back(std::move(row));
  } else {
    rows.push_back(std::move(*parsed));
  }
  return rows;
}

Result<StorageContext> storage_context(ApiClient& client) {
  // The token is fetched, and refreshed if it is close to expiry, only here; a context that
  // outlives that token gets 401 answers.
  auto token = current_access_token(client);
  if (!token) return std::unexpected(token.error());
  return StorageContext{client.base_url, client.anon_key, std::move(*token), client.http, client.state};
}

Result<Json> rpc_with_context(const StorageContext& context, std::string_view name, const Json& params) {
  HttpRequest request = rpc_request(context.base_url, name, params);
  add_auth_headers(request, context.anon_key, context.access_token);
  // Unlike send_json_text, a 401 is not retried here: it reaches rpc_result and becomes
  // status_error.
  auto answer = service_exchange(*context.http, *context.state, request);
  if (!answer) return std::unexpected(answer.error());
  auto response = finish_answer(std::move(*answer));
  if (!response) return std::unexpected(response.error());
  return rpc_result(*response);
}

}  // namespace korvel
