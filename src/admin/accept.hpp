// Redeeming an invitation: `accept` signs in through the browser and joins
// in one step; `workspace join` redeems a bare token for someone already
// signed in.
#pragma once

#include <string>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Takes the token, signs in through the browser (always, replacing any
// stored sign-in), stores the sign-in, then redeems.
Status cmd_accept(const cmd::Accept& command);
// Redeems the token exactly as typed; NotLoggedIn without a stored sign-in.
Status cmd_workspace_join(const workspace_cmd::Join& command);

// The token of an accept URL (any text holding "://": the first query pair
// named "t", form-decoded) or of a bare token, white space trimmed first.
// Usage errors for an empty text, a URL that does not parse and a URL
// without a non-empty "t".
Result<std::string> invitation_token(std::string_view url_or_token);

}  // namespace korvel
