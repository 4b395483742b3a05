// `korvel sync`: one tick over the invoking session's channels, reported
// per channel; what it leaves over is handed to a background continuation.
#pragma once

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Throttled during a service cooldown (nothing attempted, exit 0); else
// takes the machine sync lock (30 s), runs one tick and prints its reports
// as text or JSON, then fails with "sync completed with {n} error(s)" when
// channels reported errors. A failure before the tick reports is recorded
// in the joined channels' health. With --dry-run: plans only (no lock, no
// transfer, no hand-off, nothing recorded). With --background: the
// detached background child (background_sync.hpp), which always succeeds.
Status cmd_sync(const cmd::Sync& command, const OptIdentity& identity);

}  // namespace korvel
