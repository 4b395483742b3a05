// `korvel hook-rewrite <CLIENT>`: the PreToolUse hook. It binds the
// invoking session's identity to a plain `korvel …` line or a call of our
// MCP tools, and refuses the session commands it cannot bind.
#pragma once

#include <optional>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "hooks/event.hpp"

namespace korvel {
namespace hooks {

// The answer to one PreToolUse event from client `client`; none for no answer.
std::optional<Json> hook_rewrite_answer(const HookEvent& event, std::string_view client);

}  // namespace hooks

// Answers the event on standard input with at most one line; always succeeds.
Status cmd_hook_rewrite(const cmd::HookRewrite& command);

}  // namespace korvel
