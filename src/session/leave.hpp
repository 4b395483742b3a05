// Ending a session's sharing to a channel: `korvel leave` for the invoking
// session, `korvel session unlink` for one of the user's sessions that is
// no longer running, and the leave core both run after the server closed
// the link.
#pragma once

#include <string_view>

#include "backend/rows.hpp"
#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

// Closes the invoking session's link to the channel, then finish_leave.
// Usage "Session … has never joined a Korvel channel; …" when the server
// knows no such session of this user. Nothing local is written on failure.
Status cmd_leave(const cmd::Leave& command, const OptIdentity& identity);
// The same for the one owned session whose server id or client session id
// equals the argument (and whose client is --source when given); Usage when
// none or several match.
Status cmd_session_unlink(const session_cmd::Unlink& command);
// After the server call: marks the record of the channel left (a lock or
// write failure is a warning), resets the hook-sync record and prints the
// report. Never fails.
void finish_leave(std::string_view client, std::string_view vendor_session_id, std::string_view channel_name,
                  std::string_view workspace_name, const ChannelLeave& result, bool json);

}  // namespace korvel
