// `korvel join <CHANNEL>`: links the invoking session to a channel on the
// backend, then, best effort, records the join on this machine, owes the
// session a sync and hands it to a background child starting a second later.
#pragma once

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Nothing is written unless the server linked the session; once it did,
// the report is always printed, and the command fails afterwards (Api) only
// when the sync obligation or the join record could not be recorded.
Status cmd_join(const cmd::Join& command, const OptIdentity& identity);

}  // namespace korvel
