// The invoking assistant session, as the client's hook passes it in the
// hidden --client/--session-id/--session-file options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

struct SessionIdentity {
  std::string client;                  // "claude-code" or "codex"
  std::string session_id;              // 1-128 of [A-Za-z0-9._-]
  std::filesystem::path session_file;  // the transcript, "~/" expanded
};

// What the dispatcher gives a session-scoped command: none without the
// identity options.
using OptIdentity = std::optional<SessionIdentity>;

// How strictly the transcript is checked while resolving the identity.
enum class TranscriptCheck { Required, Tolerated };

// Turns the identity options into an identity: none when all three are
// absent (an empty value counts as absent), a Usage error when they are
// incomplete or unusable, or when the transcript does not open as a regular
// file and `check` is Required.
Result<std::optional<SessionIdentity>> resolve_identity(const IdentityOptions& options,
                                                        TranscriptCheck check);

// The guard of every session-scoped command: the identity, or a Usage error
// explaining why there is none.
Result<SessionIdentity> require_session_identity(const std::optional<SessionIdentity>& identity);

}  // namespace korvel
