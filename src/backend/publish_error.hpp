// The store functions' error codes as classified errors.
#pragma once

#include "foundation/error.hpp"

namespace korvel {

// Looks for "[code PL001]".."[code PL005]" and "[code 55000]" in the
// error's text, in that order: PL00x become Transfer rpc faults
// (client_too_old, generation_conflict, layout_rejected, PL004, PL005),
// 55000 becomes Denied. Anything else comes back unchanged.
CommandError classify_publish_error(CommandError error);

}  // namespace korvel
