// Channel commands: create, intent, list, archive and unarchive. They keep
// no local state; everything they change is on the backend.
#pragma once

#include <string>
#include <string_view>

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// The intent without Unicode white space at either end; Usage when nothing
// is left or when it is longer than 500 characters.
Result<std::string> check_channel_intent(std::string_view text);

// Creates the channel with its intent and prints it. Name and intent are
// checked before anything needs a sign-in.
Status cmd_channel_create(const channel_cmd::Create& command);
// Replaces the intent of an existing channel and prints it.
Status cmd_channel_intent(const channel_cmd::Intent& command);
// Prints the workspace's channels with their state and intent; with the
// session identity, marks the channels that session has joined.
Status cmd_channel_list(const channel_cmd::List& command, const OptIdentity& identity);
// Archives the channel and prints when; an archived one is reported as such.
Status cmd_channel_archive(const channel_cmd::Archive& command);
// Restores an archived channel; an active one is reported as such.
Status cmd_channel_unarchive(const channel_cmd::Unarchive& command);

}  // namespace korvel
