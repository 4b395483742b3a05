// `korvel reset-local MODE --user --user-home --state-home --journal
// --reset-id`: the operator's reset of one user's state home, run as that
// user. inventory records what is there; apply closes admission, purges,
// re-installs the integrations found and verifies; verify repeats the
// verification; reopen lets commands in again. Every step is written to the
// journal first, so apply resumes wherever a reset stopped.
#pragma once

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Checks every target, holds the journal's lock for the whole run and runs
// the mode; on success the journal's compact line is the only output.
Status cmd_reset_local(const cmd::ResetLocal& command);

}  // namespace korvel
