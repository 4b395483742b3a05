// Runs one parsed command: reset-local first, then the handoff probe, then
// the identity check and the command's function.
#pragma once

#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

Status dispatch_command(const IdentityOptions& identity, const Commands& command);

// The `mcp --handoff-probe` answer for the handoff read from `in`: one
// compact JSON line, newline included.
std::string handoff_probe_answer(std::FILE* in);

}  // namespace korvel
