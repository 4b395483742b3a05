// `korvel session list`: the signed-in user's sessions as the backend
// records them, each with its channel links. Needs no session identity.
#pragma once

#include <vector>

#include "backend/rows.hpp"
#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// The text: one block per session, newest first, or the one line saying
// there are none. Values from the backend pass display_text.
std::string session_list_text(const std::vector<OwnedSession>& sessions);
// Prints the list (text, or {"sessions": [...]}); NotLoggedIn when signed
// out, the select's error unchanged.
Status cmd_session_list(const session_cmd::List& command);

}  // namespace korvel
