// The detached background sync child (`sync --background`): sleeps its
// delay, runs up to three ticks for the session while its transcript keeps
// changing, stores the outcome in the session's hook-sync record, may start
// the next child, and appends one record to log/sync.jsonl. It reports
// nothing to its caller: its standard streams are the null device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/child_claim.hpp"
#include "command/commands.hpp"
#include "command/identity.hpp"
#include "session/trigger_lock.hpp"
#include "util/json.hpp"

namespace korvel {

// How the next child ticks: as a background sync of its own, or as the
// continuation of unfinished work (--continuation).
enum class NextChild { Background, Continuation };
// Claims the session's delayed-child slot and starts the next child after
// delay_secs; nothing without a delay, an executable, admission or a bound
// claim, or while another claim is live. Failures are dropped.
void schedule_continuation(const SessionIdentity& identity, std::optional<std::uint64_t> delay_secs,
                           NextChild next, const std::optional<WorkClaim>& claim);

// The child's log record without `tick` (keys sorted): channels, client,
// duration_secs (one decimal, half away from zero), outcome, trigger
// "hook", ts, vendor_session_id.
Json build_sync_log_record(double started_unix, double duration_secs, const SessionIdentity& identity,
                           std::string_view word, Json channels);

// The child, with the command's --delay and --continuation and the claim
// read from it. Returns when it is done; never fails.
void run_background_sync(const cmd::Sync& command, const ChildClaim& claim, const OptIdentity& identity);

}  // namespace korvel
