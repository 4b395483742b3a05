// The command functions whose subsystems are not built yet, grouped by the
// subsystem that will provide them. Each fails plainly; a subsystem that
// lands declares its functions in its own header and deletes them here.
#pragma once

#include <string_view>

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// The failure of a command this build does not have:
// "'<command>' is not available in this build yet".
std::unexpected<CommandError> not_built(std::string_view command);

}  // namespace korvel
