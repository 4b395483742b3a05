#include "command/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs.hpp"

namespace korvel {
namespace {

constexpr std::string_view kIncomplete =
    "Incomplete session identity: --client, --session-id and --session-file must be given together (the Korvel "
    "hook injects all three).";

// Says nothing about this machine's hooks: nothing in this build inspects
// the clients' integrations, so it cannot tell whether one is installed.
constexpr std::string_view kNoIdentity =
    "No session identity. Session-scoped commands run inside Claude Code or Codex with the Korvel hook installed. "
    "Korvel has no identity fallback.";

bool usable_session_id(std::string_view id) {
  if (id.size() > 128) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::filesystem::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

Result<std::optional<SessionIdentity>> resolve_identity(const IdentityOptions& options, TranscriptCheck check) {
  auto client = non_empty(options.client);
  auto session_id = non_empty(options.session_id);
  auto session_file = non_empty(options.session_file);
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
  if (session_file->size() >= 2 && session_file->starts_with("~/")) {
    std::filesystem::path home = home_directory();
    path = (home.empty() ? std::filesystem::path(".") : home) / session_file->substr(2);
  } else {
    path = *session_file;
  }
  if (check == TranscriptCheck::Required && !opens_as_regular_file(path))
    return std::unexpected(CommandError::usage("Session transcript not readable: " + path.string()));
  return SessionIdentity{*client, *session_id, std::move(path)};
}

Result<SessionIdentity> require_session_identity(const std::optional<SessionIdentity>& identity) {
  if (identity) return *identity;
  return std::unexpected(CommandError::usage(std::string(kNoIdentity)));
}

}  // namespace korvel
