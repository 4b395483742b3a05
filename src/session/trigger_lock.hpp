// The ways of locking one session's hook-sync record. Each enters
// admission (shared) on the home the directory belongs to, or is used under
// the caller's, then takes the exclusive lock on
// dir/.<client>-<session id>.lock (0600, never removed), so a local reset
// waits for every change in progress.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "platform/fs.hpp"

namespace korvel {

// The claim background work runs under: a lifecycle id and when it was claimed.
using WorkClaim = LifecycleClaim;

// A held record lock. Dropping it releases the record, then admission.
struct TriggerLock {
  UniqueFd admission;
  UniqueFd record;
};

// Admission, then with a claim check_lifecycle_binding, then the lock,
// waiting for it. Refusals come back unchanged; dir is created (0777 less umask).
Result<TriggerLock> lock_trigger_state_bound(const std::filesystem::path& dir, const SafeId& client,
                                             const SafeId& session_id, const std::optional<WorkClaim>& claim);
// The record's lock alone, waiting for it (dir created as above), for a
// caller that holds admission for as long as it holds this lock and read
// its claim's lifecycle id under that admission (hook-sync): admission
// again and the binding check could only repeat what it already knows.
Result<UniqueFd> lock_trigger_record(const std::filesystem::path& dir, const SafeId& client,
                                     const SafeId& session_id);
// lock_trigger_state_bound without a claim.
Result<TriggerLock> lock_trigger_state(const std::filesystem::path& dir, const SafeId& client,
                                       const SafeId& session_id);
// One try that never waits and creates no directory: nullopt when admission
// is refused, the lock is held elsewhere or anything fails.
std::optional<TriggerLock> try_lock_trigger_state(const std::filesystem::path& dir, const SafeId& client,
                                                  const SafeId& session_id);

}  // namespace korvel
