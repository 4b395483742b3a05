/*
 * Signs the user in by password or through the browser, signs out, and reports who is signed in.
 * Login either collects an email and a password and grants a token with them, or runs the browser
 * flow; it then stores the result and reopens parked publication. Logout asks the server to revoke
 * the session when it can, then removes the stored credentials under the credentials lock whatever
 * the server answered. Whoami fills a missing email or user id from the service before printing.
 */
#include "admin/account.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "admin/reopen_publication.hpp"
#include "backend/api.hpp"
#include "backend/browser_sign_in.hpp"
#include "foundation/output.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "platform/terminal.hpp"
#include "util/display.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// Strips the six ASCII white-space characters from both ends; a trailing \r left by a CRLF line is
// removed here.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "Email: " on standard output, one line from standard input, trimmed.
Result<std::string> ask_email() {
  std::fputs("Email: ", stdout);
  if (std::fflush(stdout) != 0) return std::unexpected(errno_to_error());
  std::string line;
  // Reads up to the first newline, which is dropped, or up to EOF; at EOF with nothing read, the
  // empty line leads to the usage error below.
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(stdin)) return std::unexpected(errno_to_error());
  if (!utf8::valid(line)) return std::unexpected(CommandError::other("stream did not contain valid UTF-8"));
  std::string email(trim(line));
  if (email.empty()) return std::unexpected(CommandError::usage("An email is required for password login."));
  return email;
}

// KORVEL_PASSWORD when set, valid and non-empty; else the terminal prompt.
Result<std::string> obtain_password() {
  // An empty KORVEL_PASSWORD falls through to the terminal prompt.
  if (auto from_env = env_setting("KORVEL_PASSWORD"); from_env && !from_env->empty())
    return std::move(*from_env);
  auto typed = read_secret_from_tty("Password: ");
  if (!typed) return std::unexpected(CommandError::usage("could not read password: " + typed.error()));
  if (typed->empty()) return std::unexpected(CommandError::usage("A password is required."));
  return std::move(*typed);
}

Result<Credentials> password_sign_in(ApiClient& client, const std::string& given_email) {
  std::string email = given_email;
  if (email.empty()) {
    auto asked = ask_email();
    if (!asked) return std::unexpected(asked.error());
    email = std::move(*asked);
  }
  auto password = obtain_password();
  if (!password) return std::unexpected(password.error());
  OrderedJson body = OrderedJson::object();
  body["email"] = email;
  body["password"] = *password;
  // The password is copied into body, so both copies are wiped: the local one at once, and the one
  // in body after the grant, whether the grant succeeded or failed.
  wipe_secret(*password);
  auto granted = token_grant(client.token_service, "password", body);
  wipe_secret(body["password"].get_ref<std::string&>());
  if (!granted) return granted;
  // The granted credentials are completed with the user's details.
  return fetch_user(client.token_service, std::move(*granted));
}

}  // namespace

// Falls back from email to user id to a fixed text, so the result is never empty.
std::string display_name(const Credentials& c) {
  if (!c.email.empty()) return c.email;
  if (!c.user_id.empty()) return c.user_id;
  return "unknown user";
}

Status cmd_login(const cmd::Login& command) {
  auto client = new_api_client(SignIn::Optional, new_service_state());
  if (!client) return std::unexpected(client.error());
  // A given email, even an empty one, chooses password sign-in; an empty email is then asked for
  // on standard input.
  auto signed_in =
      command.email ? password_sign_in(*client, *command.email) : browser_sign_in(client->token_service);
  if (!signed_in) return std::unexpected(signed_in.error());
  // The name is taken before the credentials are moved into storage.
  std::string name = display_name(*signed_in);
  if (auto stored = store_credentials(*client, std::move(*signed_in)); !stored) return stored;
  std::printf("Logged in as %s.\n", display_text(name).c_str());
  // Sessions parked while nobody could sign in publish at their next turn end.
  if (std::size_t reopened = reopen_publication(hook_sync_dir()); reopened > 0)
    std::printf(
        "%zu session(s) with blocked or stalled publication will publish at the next turn end on this machine.\n",
        reopened);
  std::fflush(stdout);
  return {};
}

Status cmd_logout(const cmd::Logout&) {
  bool revoked = false;
  if (auto client = new_api_client(SignIn::Optional, new_service_state()); client && client->credentials) {
    if (auto token = current_access_token(*client)) {
      HttpRequest request;
      request.method = "POST";
      request.url = url_with_query(client->base_url + "/auth/v1/logout", {{"scope", "local"}});
      add_auth_headers(request, client->anon_key, *token);
      if (auto answer = client->http->send(request)) {
        std::uint16_t s = answer->status;
        // Besides any status below 300, 401, 403 and 404 also count as revoked. A failure anywhere
        // before this point leaves revoked false but does not stop the local sign-out.
        revoked = s < 300 || s == 401 || s == 403 || s == 404;
      }
    }
  }

  auto lock = hold_credentials_lock();
  if (!lock) return std::unexpected(lock.error());
  auto was_signed_in = remove_credentials();
  if (!was_signed_in) return std::unexpected(was_signed_in.error());
  // The lock is released before printing; was_signed_in says whether there were credentials to
  // remove.
  lock->reset();

  if (!*was_signed_in)
    std::puts("Not logged in.");
  else
    std::printf("Logged out%s.\n", revoked ? " (this device's session is revoked server-side)" : "");
  std::fflush(stdout);
  return {};
}

Status cmd_whoami(const cmd::Whoami& command) {
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  if (auto token = current_access_token(*client); !token) return std::unexpected(token.error());
  if (!client->credentials) return std::unexpected(CommandError::not_logged_in(std::string(kNotLoggedIn)));
  Credentials c = *client->credentials;
  // The user is fetched only when the stored email or user id is missing.
  if (c.user_id.empty() || c.email.empty()) c = fetch_user(client->token_service, std::move(c));
  std::string text = (c.email.empty() ? std::string("(unknown email)") : display_text(c.email)) + "  [" +
                     display_text(c.user_id) + "]";
  print_json_or_text(command.json, text, Json{{"email", c.email}, {"user_id", c.user_id}});
  return {};
}

}  // namespace korvel
