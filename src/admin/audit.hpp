// The `audit` command: the backend's audit rows the caller may read.
#pragma once

#include <string>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// One text line of an audit row: "{at}  {action:18} {target_kind}
// {target_id}  by {actor}  {detail}", with the time normalised to whole
// seconds when it can be and the detail as compact JSON ("" without one).
std::string audit_line(const Json& row);

// Prints the newest rows first, at most --limit (0 counts as 1); -w narrows
// them to one workspace, and nothing else does.
Status cmd_audit(const cmd::Audit& command);

}  // namespace korvel
