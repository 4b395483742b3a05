// A person's relation to one workspace: freeze and unfreeze it (owner), or
// leave it (member), bringing this machine's join records and default
// workspace in line.
#pragma once

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Makes the workspace read-only for everyone; freezing a frozen one succeeds.
Status cmd_workspace_freeze(const workspace_cmd::Freeze& command);
// Lifts the freeze; an active workspace succeeds with "is not frozen".
Status cmd_workspace_unfreeze(const workspace_cmd::Unfreeze& command);
// Ends the membership, then marks this machine's open join records of the
// workspace's channels left and clears the default when it named the
// workspace. Local steps never fail the command.
Status cmd_workspace_leave(const workspace_cmd::Leave& command);

}  // namespace korvel
