// login's reopening of sessions whose publication is parked.
#pragma once

#include <cstddef>
#include <filesystem>

#include "session/trigger_state.hpp"

namespace korvel {

// Blocked ("blocked": becomes "unblocked" now, retry_count 0) or stalled
// (owed, with kReconcileParkCount or more resumptions): reconcile_attempts 0.
// False, with the record unchanged, for anything else.
bool reopen_record(TriggerState& state, double now);
// Indexes the markers once, then reopens every record in dir, one lock at a
// time; returns how many were rewritten. Sessions that cannot be locked or
// written are skipped; it never fails.
std::size_t reopen_publication(const std::filesystem::path& hook_sync_dir);

}  // namespace korvel
