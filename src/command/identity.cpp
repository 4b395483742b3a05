/*
 * Resolves the hidden session identity options into a SessionIdentity, and guards session-scoped
 * commands on the result. resolve_identity treats empty values as absent and requires all three
 * options or none. It then checks the client name and the session id, expands a leading "~/"
 * against the user's home, and, when asked, checks that the transcript opens as a regular file.
 * require_session_identity takes that result; when there is no identity, it picks its error text
 * by whether the identity hook is installed under the user's home.
 */
#include "command/identity.hpp"

#include "clients/integration_state.hpp"
#include "foundation/state_home.hpp"
#include "platform/fs.hpp"

namespace korvel {
namespace {

constexpr std::string_view kIncomplete =
    "Incomplete session identity: --client, --session-id and --session-file must be given together (the Korvel hook injects all three).";

// With an identity hook installed, the command was not in the one form the
// hook rewrites.
constexpr std::string_view kNotRewritten =
    "No session identity. Session-scoped commands run inside a Claude Code or Codex session, as one standalone `korvel …` call: the Korvel hook attaches the session's identity only to a plain command with nothing added (no redirect, pipe, `;`, `&&`, quotes, variables or `cd`). Run the command again on its own. A plain terminal has no session to act for. Korvel has no identity fallback.";

constexpr std::string_view kNoHook =
    "No session identity. Session-scoped commands run inside Claude Code or Codex with the Korvel hook installed. Run `korvel install claude-code` (or `korvel install codex`) once, review the installed hook if the client requires it, then start a fresh session. Korvel has no identity fallback.";

// Checks byte by byte, so any non-ASCII byte fails. An empty id would pass here, but
// resolve_identity only calls this after non_empty has turned empty values into absent ones.
bool usable_session_id(std::string_view id) {
  if (id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Folding an empty value into nullopt makes an option given with no value count as absent, not as
// an unknown client or an unusable id.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

Result<std::optional<SessionIdentity>> resolve_identity(const IdentityOptions& options,
                                                        TranscriptCheck check) {
  auto client = non_empty(options.client);
  auto session_id = non_empty(options.session_id);
  auto session_file = non_empty(options.session_file);
  // Without a client, any other option makes the set incomplete. All three absent is not an error
  // but an empty identity, which require_session_identity turns into an error where a command
  // needs one.
  if (!client) {
    if (session_id || session_file) return std::unexpected(CommandError::usage(std::string(kIncomplete)));
    return std::optional<SessionIdentity>{};
  }
  if (!session_id || !session_file) return std::unexpected(CommandError::usage(std::string(kIncomplete)));
  if (*client != "claude-code" && *client != "codex")
    return std::unexpected(
        CommandError::usage("Unknown --client '" + *client + "' (expected 'claude-code' or 'codex')."));
  if (!usable_session_id(*session_id))
    return std::unexpected(CommandError::usage("Unusable --session-id '" + *session_id +
                                               "' (letters, digits, '-', '_', '.'; max 128 chars)."));

  std::filesystem::path path;
  // "~/log.jsonl" with home "/home/u" becomes "/home/u/log.jsonl", and with no known home
  // "./log.jsonl". A bare "~" or "~name/…" is kept literally.
  if (session_file->size() >= 2 && session_file->starts_with("~/")) {
    std::filesystem::path home = user_home();
    path = (home.empty() ? std::filesystem::path(".") : home) / session_file->substr(2);
  } else {
    path = *session_file;
  }
  // Tolerated skips the file check; the path is still returned, expanded.
  if (check == TranscriptCheck::Required && !opens_as_regular_file(path))
    return std::unexpected(CommandError::usage("Session transcript not readable: " + path.string()));
  return SessionIdentity{*client, *session_id, std::move(path)};
}

Result<SessionIdentity> require_session_identity(const std::optional<SessionIdentity>& identity) {
  if (identity) return *identity;
  std::filesystem::path home = user_home();
  // Counts as hooked only when a home is known and the installed-hook check reports true for it
  // and the state home.
  bool hooked = !home.empty() && identity_hook_installed(home, korvel_home());
  return std::unexpected(CommandError::usage(std::string(hooked ? kNotRewritten : kNoHook)));
}

}  // namespace korvel
