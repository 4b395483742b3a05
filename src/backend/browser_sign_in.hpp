// Sign-in through the browser: Google, PKCE (S256) and the loopback
// callback.
#pragma once

#include <string>
#include <string_view>

#include "backend/credentials.hpp"

namespace korvel {

// The verifier (64 random bytes, base64url: 86 characters) is a secret:
// it is never printed or logged.
struct PkcePair {
  std::string verifier;
  std::string challenge;  // base64url of the verifier's SHA-256: 43 characters
};

PkcePair make_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// {base}/auth/v1/authorize with provider, code_challenge,
// code_challenge_method=s256 and redirect_to, in that order.
std::string authorize_url(std::string_view base_url, std::string_view challenge);

// The "pkce" grant for a code and its verifier.
Result<Credentials> exchange_auth_code(const TokenService& service, const std::string& code,
                                       const std::string& verifier);

// Prints its own instructions, opens the browser and waits up to 300 s for
// the callback. Returns the new Credentials, user_id and email filled where
// the user lookup succeeds; stores nothing.
Result<Credentials> browser_sign_in(const TokenService& service);

}  // namespace korvel
