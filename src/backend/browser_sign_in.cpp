/*
 * Runs the browser PKCE sign-in. It makes a random verifier and its S256 challenge, binds the
 * loopback listener, opens the authorize URL and waits for the redirect. It then trades the
 * returned code and the verifier for credentials and looks up the user. The verifier is wiped on
 * every way out of browser_sign_in, and the grant body's copy is wiped as soon as the exchange
 * returns.
 */
#include "backend/browser_sign_in.hpp"

#include <chrono>
#include <cstdio>

#include "backend/callback_listener.hpp"
#include "backend/query.hpp"
#include "platform/browser.hpp"
#include "util/digest.hpp"
#include "util/display.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace korvel {
namespace {

constexpr std::size_t kVerifierBytes = 64;
constexpr auto kOverallWait = std::chrono::seconds(300);

// Wipes a secret when the scope ends, whichever way it ends.
struct WipeOnExit {
  std::string& secret;
  ~WipeOnExit() { wipe_secret(secret); }
};

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  Sha256Digest digest = sha256(verifier);
  return encoding::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkcePair make_pkce_pair() {
  std::string raw = random::bytes(kVerifierBytes);
  PkcePair pair;
  pair.verifier = encoding::base64url(raw);
  // The raw bytes are wiped once they are encoded, so only the encoded verifier remains.
  wipe_secret(raw);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string authorize_url(std::string_view base_url, std::string_view challenge) {
  return url_with_query(std::string(base_url) + "/auth/v1/authorize",
                        {{"provider", "google"},
                         {"code_challenge", std::string(challenge)},
                         {"code_challenge_method", "s256"},
                         {"redirect_to", std::string(kCallbackRedirect)}});
}

Result<Credentials> exchange_auth_code(const TokenService& service, const std::string& code,
                                       const std::string& verifier) {
  OrderedJson body = OrderedJson::object();
  body["auth_code"] = code;
  body["code_verifier"] = verifier;
  auto granted = token_grant(service, "pkce", body);
  // The request body holds its own copy of the verifier, so that copy is wiped whether or not the
  // grant succeeded; the caller's verifier is left alone.
  wipe_secret(body["code_verifier"].get_ref<std::string&>());
  return granted;
}

Result<Credentials> browser_sign_in(const TokenService& service) {
  PkcePair pkce = make_pkce_pair();
  // The guard is declared straight after the pair, so every return below, including each error
  // path, wipes the verifier.
  WipeOnExit wipe{pkce.verifier};
  std::string url = authorize_url(service.base_url, pkce.challenge);

  // The listener is bound before anything is printed or the browser opens, so the redirect cannot
  // arrive before the port listens, and a bind failure returns before the browser is opened.
  auto listener = bind_callback_listener();
  if (!listener) return std::unexpected(listener.error());

  std::printf("Opening your browser to sign in...\nIf it does not open, visit:\n  %s\n", url.c_str());
  std::fflush(stdout);
  open_in_browser(url);

  auto callback = wait_for_callback(listener->get(), std::chrono::steady_clock::now() + kOverallWait);
  // The listener is closed as soon as the wait ends, before the token exchange goes over the
  // network.
  listener->reset();
  if (!callback) return std::unexpected(callback.error());
  // The refusal is checked before the code, so a query that carries both an error and a code still
  // fails.
  if (callback->refusal)
    return std::unexpected(CommandError::auth("Sign-in was refused: " + display_text(*callback->refusal)));
  if (!callback->code)
    return std::unexpected(CommandError::auth("No authorization code received from the browser."));

  auto granted = exchange_auth_code(service, *callback->code, pkce.verifier);
  if (!granted) return granted;
  return fetch_user(service, std::move(*granted));
}

}  // namespace korvel
