// `korvel mirror forget <CHANNEL_ID>`: deletes this machine's copy of one
// channel's mirror; nothing on the backend changes and no sign-in is needed.
#pragma once

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Prints whether a mirror was removed, with its path (also when there was
// none). Every failure of the purge is Usage "cannot remove the mirror of
// {id}: {why}", with nothing printed on standard output.
Status cmd_mirror_forget(const mirror_cmd::Forget& command);

}  // namespace korvel
