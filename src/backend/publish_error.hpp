// The store functions' error codes as classified errors.
#pragma once

#include "foundation/error.hpp"

namespace korvel {

// Reads the code of the answer behind the error (shown " [code X]" in its
// text): PL001..PL005 become Transfer rpc faults (client_too_old,
// generation_conflict, layout_rejected, PL004, PL005), 55000 becomes
// Denied. Anything else comes back unchanged.
CommandError classify_publish_error(CommandError error);

}  // namespace korvel
