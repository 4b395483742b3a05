// Account commands: login, logout, whoami.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/credentials.hpp"
#include "foundation/error.hpp"

namespace korvel {

Status cmd_login(const std::optional<std::string>& email);
Status cmd_logout();
Status cmd_whoami(bool json);

// The e-mail, else the user id, else "unknown user".
std::string display_name(const Credentials& c);

// Reopens the sessions whose publication was blocked or stalled, so the
// next turn end publishes them; returns how many it rewrote.
std::uint32_t reopen_publication(const std::filesystem::path& hook_sync_dir);

}  // namespace korvel
