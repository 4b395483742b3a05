// The argument lists the installed hooks run with, read without the command
// tree: a hook starts once per tool call and per turn end, and building the
// tree of every command costs it more than its own work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/commands.hpp"

namespace korvel {

// `hook-rewrite CLIENT`, `hook-sync CLIENT` (CLIENT "claude-code" or "codex")
// and `hook-authorize codex`, exactly, as the command they parse to through
// the tree; none for any other list, which goes through the parser.
std::optional<Commands> installed_hook_command(const std::vector<std::string>& args);

}  // namespace korvel
