// `korvel status`: the invoking session's open channel links, each with its
// mirror on this machine, how fresh and healthy it is and what still waits
// to download; the session's own publication state; the service cooldown.
// It reads the server's links and local records only, and takes no lock.
#pragma once

#include <optional>
#include <string>

#include "command/commands.hpp"
#include "command/identity.hpp"
#include "foundation/error.hpp"
#include "foundation/health.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {

// Prints the report and succeeds; when the links cannot be read, prints the
// shorter links-unavailable report (only when identity options were given)
// and fails with the error that stopped it. Two backend requests at most.
Status cmd_status(const cmd::Status& command, const OptIdentity& identity);
// "health: never synced on this machine", "health: ok (…)" or the troubled
// line with its parts, ages counted to now.
std::string status_health_line(const std::optional<ChannelHealth>& health, double now);
// "" without staged objects, else "\n    backlog: …" with its parts.
std::string backlog_text(const StagingBacklog& backlog, double now);

}  // namespace korvel
