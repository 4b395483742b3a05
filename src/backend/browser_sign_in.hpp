// Sign-in through the browser (Google, PKCE, loopback callback).
#pragma once

#include "backend/api.hpp"

namespace korvel {

// Prints its own instructions and returns the signed-in Credentials with
// user_id and email filled, or an Auth error.
Result<Credentials> browser_sign_in(ApiClient& client);

}  // namespace korvel
