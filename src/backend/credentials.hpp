// The stored sign-in (credentials.json, 0600) and the authentication
// service's token grants and user lookup. Tokens are secrets: nothing here
// prints or logs them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http.hpp"
#include "foundation/error.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"

namespace korvel {

struct Credentials {
  std::string access_token;
  std::string refresh_token;
  double expires_at = 0;  // unix seconds
  std::string user_id;    // may be empty
  std::string email;      // may be empty
};

// Settings of the authentication service every ApiClient carries.
struct TokenService {
  std::string base_url;
  std::string anon_key;
  std::shared_ptr<HttpClient> http;
};

inline constexpr std::string_view kNotLoggedIn = "Not logged in. Run `korvel login` first.";

// Pretty JSON, keys in record order, no trailing newline.
std::string encode_credentials(const Credentials& c);
// The two tokens and expires_at required, user_id and email optional. The
// reason names a field at most, never quotes the text: it holds tokens.
[[nodiscard]] std::expected<Credentials, std::string> parse_credentials(std::string_view text);
// credentials.json; missing, unreadable or unusable reads as not signed in.
std::optional<Credentials> read_credentials();
Status write_credentials(const Credentials& c);
// Removes credentials.json and every temporary copy a writer left beside
// it; the caller holds the credentials lock. true when the record existed.
Result<bool> remove_credentials();

// Opens locks/credentials.lock (0600, the directory 0777 less the umask)
// without locking it.
Result<UniqueFd> lock_credentials();
// lock_credentials plus a blocking exclusive lock.
Result<UniqueFd> hold_credentials_lock();

// True when the token expires within 60 s of now.
bool credentials_expiring(double expires_at, double now);
bool credentials_expiring(double expires_at);

// POST {base}/auth/v1/token?grant_type={grant}; Auth errors for refusals.
// The serialised body is wiped after sending.
Result<Credentials> token_grant(const TokenService& service, std::string_view grant, const OrderedJson& body);
// "{text} (HTTP {status})" from error_description, msg, message or error,
// else the fallback.
std::string auth_error_text(std::uint16_t status, std::string_view body, std::string_view fallback);
// Fills an empty user_id or email from GET {base}/auth/v1/user; never fails.
Credentials fetch_user(const TokenService& service, Credentials c);

// Overwrites a secret's bytes and empties it.
void wipe_secret(std::string& secret);

// "apikey" and "Authorization: Bearer" for a backend request.
void add_auth_headers(HttpRequest& request, std::string_view anon_key, std::string_view token);

}  // namespace korvel
