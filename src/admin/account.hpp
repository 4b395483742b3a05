// Account commands: login, logout, whoami.
#pragma once

#include <string>

#include "backend/credentials.hpp"
#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Signs in with the e-mail and password, or through the browser without
// --email, and stores the credentials.
Status cmd_login(const cmd::Login& command);
// Revokes this device's session when it can and deletes the credentials.
Status cmd_logout(const cmd::Logout& command);
// Prints the signed-in e-mail and user id; NotLoggedIn when signed out.
Status cmd_whoami(const cmd::Whoami& command);

// The e-mail, else the user id, else "unknown user".
std::string display_name(const Credentials& c);

}  // namespace korvel
