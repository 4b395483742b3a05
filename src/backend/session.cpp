// Access tokens of an ApiClient: refresh, adoption of another process's
// refresh, and storing a new sign-in.
#include "backend/api.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/output.hpp"

namespace korvel {
namespace {

CommandError not_logged_in() { return CommandError::not_logged_in(std::string(kNotLoggedIn)); }

// The refresh token is spent once the grant succeeds, so new tokens that
// cannot be saved are still used by this process; the user is told.
void warn_unsaved(const CommandError& error) {
  print_warning("the refreshed sign-in could not be saved (" + error.text() +
                "); later commands may ask you to log in again");
}

}  // namespace

Result<std::string> current_access_token(ApiClient& client) {
  if (!client.credentials) return std::unexpected(not_logged_in());
  if (credentials_expiring(client.credentials->expires_at)) {
    if (auto refreshed = refresh_session(client); !refreshed) return std::unexpected(refreshed.error());
    if (!client.credentials) return std::unexpected(not_logged_in());
  }
  return client.credentials->access_token;
}

Status refresh_session(ApiClient& client) {
  if (!client.credentials) return std::unexpected(not_logged_in());
  auto lock = hold_credentials_lock();
  if (!lock) return std::unexpected(lock.error());

  std::optional<Credentials> stored = read_credentials();
  if (!stored) return std::unexpected(not_logged_in());

  std::string refresh_token = client.credentials->refresh_token;
  // Two grants in the same second can hand out the same access token, so
  // only both tokens equal mean nobody refreshed since this client loaded.
  if (stored->access_token != client.credentials->access_token ||
      stored->refresh_token != client.credentials->refresh_token) {
    // Another process refreshed or signed in since this client loaded the file.
    if (client.credentials->user_id.empty() || client.credentials->user_id != stored->user_id)
      return std::unexpected(CommandError::not_logged_in(
          "Korvel login changed while this command was running; retry the command."));
    client.credentials = *stored;
    if (!credentials_expiring(stored->expires_at)) return {};
    refresh_token = stored->refresh_token;
  }

  OrderedJson body = OrderedJson::object();
  body["refresh_token"] = refresh_token;
  auto granted = token_grant(client.token_service, "refresh_token", body);
  // A grant that got no whole answer says nothing about the sign-in: the
  // network fault is passed on, and the command may simply be run again.
  if (!granted && granted.error().kind == ErrorKind::Transfer) return std::unexpected(granted.error());
  if (!granted)
    return std::unexpected(CommandError::not_logged_in(
        "Session expired and refresh failed (" + granted.error().text() + "). Run `korvel login` again."));
  Credentials fresh = std::move(*granted);
  if (fresh.email.empty()) fresh.email = client.credentials->email;
  if (fresh.user_id.empty()) fresh.user_id = client.credentials->user_id;

  if (auto admitted = admit_state_change(client.claim)) {
    if (auto written = write_credentials(fresh); !written) warn_unsaved(written.error());
  }
  client.credentials = std::move(fresh);
  return {};
}

Status store_credentials(ApiClient& client, Credentials credentials) {
  auto lock = hold_credentials_lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto written = write_credentials(credentials); !written) return std::unexpected(written.error());
  client.credentials = std::move(credentials);
  return {};
}

}  // namespace korvel
