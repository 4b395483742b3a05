// `korvel hook-authorize codex`: answers Codex's PermissionRequest for the
// program's own commands, approving only what hook-rewrite produced for
// this very session.
#pragma once

#include <optional>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "hooks/event.hpp"

namespace korvel {
namespace hooks {

// The answer to one PermissionRequest event from client `client`; none for no answer.
std::optional<Json> hook_authorize_answer(const HookEvent& event, std::string_view client);

}  // namespace hooks

// Answers the event on standard input with at most one line; always succeeds.
Status cmd_hook_authorize(const cmd::HookAuthorize& command);

}  // namespace korvel
