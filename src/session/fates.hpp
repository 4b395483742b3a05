// The session's channel memberships as this machine's join records keep
// them.
#pragma once

#include <string>
#include <vector>

#include "command/identity.hpp"

namespace korvel {

// The channel ids of the session's join records that are neither left nor
// gone, ascending; none without a record.
std::vector<std::string> joined_channel_ids(const SessionIdentity& identity);

}  // namespace korvel
