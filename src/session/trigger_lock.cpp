/*
 * Locks one session's record on top of an admission handle: admission is entered first and kept in
 * the returned TriggerLock beside the record lock. The waiting variants let open_and_lock create
 * the directory, while the try variant requires it to exist already and takes the lock without
 * blocking. Every failure in the try variant becomes nullopt.
 */
#include "session/trigger_lock.hpp"

#include <system_error>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "session/trigger_state.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Admission on the directory's home, then the claim's binding when given.
Result<UniqueFd> admit(const fs::path& dir, const std::optional<WorkClaim>& claim) {
  // Admission goes on the home dir resolves to, the parent for a hook-sync directory.
  auto admission = enter_admission_in(home_of_hook_sync_dir(dir));
  if (!admission) return admission;
  // The binding is checked only while admission is held; a refused binding drops the admission
  // handle on return.
  if (claim)
    if (auto bound = check_lifecycle_binding(claim->lifecycle_id); !bound)
      return std::unexpected(bound.error());
  return admission;
}

}  // namespace

Result<TriggerLock> lock_trigger_state_bound(const fs::path& dir, const SafeId& client,
                                             const SafeId& session_id,
                                             const std::optional<WorkClaim>& claim) {
  auto admission = admit(dir, claim);
  if (!admission) return std::unexpected(admission.error());
  // The record lock is taken only after admission, the order TriggerLock's members keep.
  auto record = lock_trigger_record(dir, client, session_id);
  if (!record) return std::unexpected(record.error());
  return TriggerLock{std::move(*admission), std::move(*record)};
}

Result<UniqueFd> lock_trigger_record(const fs::path& dir, const SafeId& client, const SafeId& session_id) {
  // Opening the lock file creates its directory, dir.
  return open_and_lock(trigger_lock_path(dir, client, session_id), LockKind::Exclusive, 0600);
}

Result<TriggerLock> lock_trigger_state(const fs::path& dir, const SafeId& client, const SafeId& session_id) {
  return lock_trigger_state_bound(dir, client, session_id, std::nullopt);
}

std::optional<TriggerLock> try_lock_trigger_state(const fs::path& dir, const SafeId& client,
                                                  const SafeId& session_id) {
  auto admission = admit(dir, std::nullopt);
  if (!admission) return std::nullopt;
  std::error_code ec;
  // Checked before opening, so a missing dir gives nullopt rather than being created.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  auto record = open_lock_file(trigger_lock_path(dir, client, session_id), 0600);
  if (!record) return std::nullopt;
  auto taken = try_lock(record->get(), LockKind::Exclusive);
  // An error and a lock held elsewhere both give nullopt; the opened file and admission close on
  // return.
  if (!taken || !*taken) return std::nullopt;
  return TriggerLock{std::move(*admission), std::move(*record)};
}

}  // namespace korvel
