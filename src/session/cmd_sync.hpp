// `korvel sync`: one tick over the invoking session's channels, reported
// per channel. Only the planning run (--dry-run) is built so far.
#pragma once

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// With --dry-run: plans one tick (no lock, no transfer, no hand-off, no
// event) and prints what it would do, as text or JSON; fails with "sync
// completed with {n} error(s)" after printing when channels reported
// errors. Plain sync and --background fail as not yet available.
Status cmd_sync(const cmd::Sync& command, const OptIdentity& identity);

}  // namespace korvel
