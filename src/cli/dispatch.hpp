// Runs one parsed command: reset-local first, then the handoff probe, then
// the identity check and the command's function.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// The command function's result, or the identity check's refusal, in which
// case the command does not run; a hook's refused identity ends quietly,
// without running it.
Status dispatch_command(const IdentityOptions& options, const Commands& command);

// Whether a handoff document can be resumed from.
using HandoffCheck = bool (*)(std::string_view text);

// The `mcp --handoff-probe` answer for the handoff read from `in`, naming
// the tool `surface` and resumable when `resumable` accepts the text: one
// compact JSON line, newline included.
std::string handoff_probe_answer(std::FILE* in, std::string_view surface, HandoffCheck resumable);

}  // namespace korvel
