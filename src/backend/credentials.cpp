/*
 * Reads, writes and removes the stored sign-in, and gets tokens from the authentication service.
 * Each buffer that holds token text (the file text, the encoded record, a request body, an answer
 * body) is overwritten with OPENSSL_cleanse once it has been used. token_grant posts a grant and
 * accepts the answer only when both tokens are present and free of control bytes. fetch_user then
 * fills a missing user id or email with a separate lookup, and returns the record unchanged when
 * that lookup fails.
 */
#include "backend/credentials.hpp"

#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include <algorithm>

#include "backend/error_text.hpp"
#include "backend/query.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Tokens travel as header values: an empty one, or one with a control
// character (a line break would start a header of its own), is no token.
bool usable_token(std::string_view token) {
  // Bytes below 0x20 and DEL count as control characters; bytes 0x80 and above pass, so UTF-8 text
  // is not refused.
  return !token.empty() && std::none_of(token.begin(), token.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

void wipe_secret(std::string& secret) {
  // The bytes are overwritten before clear(), which only resets the length and leaves the old
  // characters in the buffer's storage.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string encode_credentials(const Credentials& c) {
  OrderedJson out = OrderedJson::object();
  out["access_token"] = c.access_token;
  out["refresh_token"] = c.refresh_token;
  out["expires_at"] = c.expires_at;
  out["user_id"] = c.user_id;
  out["email"] = c.email;
  return json::dump_pretty(out);
}

std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
  // The parser's own text can quote the bytes it stopped at.
  auto value = json::parse(text);
  if (!value) return std::unexpected("not a JSON document");
  StrictFields f(*value, "Credentials");
  // text_or gives user_id and email an empty default, so a record without them still parses.
  return f.result(Credentials{f.text("access_token"), f.text("refresh_token"), f.number("expires_at"),
                              f.text_or("user_id", ""), f.text_or("email", "")});
}

std::optional<Credentials> read_credentials() {
  auto text = read_file(credentials_path());
  if (!text) return std::nullopt;
  // Credentials that cannot be used are no sign-in: the user signs in again.
  auto c = or_absent(parse_credentials(*text));
  // The raw file text holds both tokens, so it is wiped after parsing whether parsing succeeded or
  // not.
  wipe_secret(*text);
  return c;
}

Status write_credentials(const Credentials& c) {
  std::string bytes = encode_credentials(c);
  Status st = write_file_atomic(credentials_path(), bytes, 0600);
  // The encoded copy is wiped whatever the write's outcome; the caller's Credentials are left as
  // they are.
  wipe_secret(bytes);
  return st;
}

Result<bool> remove_credentials() {
  const auto path = credentials_path();
  // Temporary copies are removed first, so they go even when credentials.json itself is already
  // gone.
  remove_atomic_temps(path, TempOwners::Any);
  if (::unlink(path.c_str()) == 0) return true;
  // A missing record is no error: false tells the caller there was nothing to remove.
  if (errno == ENOENT) return false;
  return std::unexpected(errno_to_error());
}

Result<UniqueFd> lock_credentials() { return open_lock_file(credentials_lock_path(), 0600); }

Result<UniqueFd> hold_credentials_lock() {
  return open_and_lock(credentials_lock_path(), LockKind::Exclusive);
}

// Example: with expires_at 1000, any now from 940 on counts as expiring.
bool credentials_expiring(double expires_at, double now) { return now >= expires_at - 60.0; }
bool credentials_expiring(double expires_at) { return credentials_expiring(expires_at, now_unix()); }

void add_auth_headers(HttpRequest& request, std::string_view anon_key, std::string_view token) {
  request.headers.push_back({"apikey", std::string(anon_key)});
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

std::string auth_error_text(std::uint16_t status, std::string_view body, std::string_view fallback) {
  std::string text(fallback);
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    for (const char* key : {"error_description", "msg", "message", "error"}) {
      if (auto s = json::get_optional_string(*parsed, key)) {
        text = std::move(*s);
        break;
      }
    }
  }
  return http_error_text(text, status);
}

Result<Credentials> token_grant(const TokenService& service, std::string_view grant,
                                const OrderedJson& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url_with_query(service.base_url + "/auth/v1/token", {{"grant_type", std::string(grant)}});
  request.headers.push_back({"apikey", service.anon_key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump_compact(body);
  auto sent = service.http->send(request);
  // Wiped before the send's outcome is checked, so a failed send leaves no copy of the body
  // either.
  wipe_secret(*request.body);
  // false because an outright failure never reached the body, so a timeout is reported as a header
  // timeout.
  if (!sent) return std::unexpected(CommandError::transfer(network_fault(sent.error(), false)));
  HttpResponse& response = *sent;
  if (response.body_failure) {
    // A grant whose answer broke off is a network fault, as for any request.
    wipe_secret(response.body);
    // For a status other than 200 the code goes on to the refusal below with the body already
    // wiped, so auth_error_text finds no JSON and uses the fallback, e.g. "refresh_token grant
    // failed (HTTP 400)".
    if (response.status == 200)
      return std::unexpected(CommandError::transfer(network_fault(*response.body_failure, true)));
  }

  // Every status other than 200 is an Auth refusal; e.g. 400 with {"error_description":"Invalid
  // grant"} gives "Invalid grant (HTTP 400)".
  if (response.status != 200)
    return std::unexpected(CommandError::auth(
        auth_error_text(response.status, response.body, std::string(grant) + " grant failed")));
  auto parsed = json::parse(response.body);
  // The parsed value holds its own strings, so the raw body, which carries the tokens, can be
  // wiped right away.
  wipe_secret(response.body);
  if (!parsed) return std::unexpected(CommandError::auth("token response was not JSON"));
  const Json& answer = *parsed;
  auto access = json::get_optional_string(answer, "access_token");
  if (!access) return std::unexpected(CommandError::auth("token response had no access_token"));
  auto refresh = json::get_optional_string(answer, "refresh_token");
  if (!refresh) return std::unexpected(CommandError::auth("token response had no refresh_token"));
  if (!usable_token(*access))
    return std::unexpected(CommandError::auth("token response had a malformed access_token"));
  if (!usable_token(*refresh))
    return std::unexpected(CommandError::auth("token response had a malformed refresh_token"));

  Credentials c;
  c.access_token = std::move(*access);
  c.refresh_token = std::move(*refresh);
  c.expires_at = json::get_number(answer, "expires_at");
  // A positive expires_at is kept; otherwise expiry is now plus expires_in, or plus 3600 when
  // expires_in is absent. At now 1000 with expires_in 1800 this gives 2800. The negated comparison
  // also sends NaN to this branch.
  if (!(c.expires_at > 0)) c.expires_at = now_unix() + json::get_number(answer, "expires_in", 3600.0);
  const Json& user = json::get_object(answer, "user");
  // An id or email left empty here is what fetch_user fills in.
  c.user_id = json::get_string(user, "id");
  c.email = json::get_string(user, "email");
  return c;
}

Credentials fetch_user(const TokenService& service, Credentials c) {
  // With both fields known, no request is made.
  if (!c.email.empty() && !c.user_id.empty()) return c;
  HttpRequest request;
  request.url = service.base_url + "/auth/v1/user";
  add_auth_headers(request, service.anon_key, c.access_token);
  auto sent = service.http->send(request);
  // Each failure path returns c as it came in; only fields that the answer gives as strings
  // replace the stored ones.
  if (!sent || sent->status != 200 || sent->body_failure) return c;
  auto parsed = json::parse(sent->body);
  if (!parsed || !parsed->is_object()) return c;
  if (auto email = json::get_optional_string(*parsed, "email")) c.email = std::move(*email);
  if (auto id = json::get_optional_string(*parsed, "id")) c.user_id = std::move(*id);
  return c;
}

}  // namespace korvel
