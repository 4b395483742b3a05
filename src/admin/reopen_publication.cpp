/*
 * Rewrites parked trigger-state records so their publication is tried again. reopen_record decides
 * on one record and edits it in memory. reopen_publication walks every session in the directory,
 * locking, reading, editing and writing each one in turn.
 */
#include "admin/reopen_publication.hpp"

#include "foundation/timefmt.hpp"
#include "session/trigger_lock.hpp"

namespace korvel {

bool reopen_record(TriggerState& s, double now) {
  bool blocked = s.last_outcome == "blocked";
  // A blocked record is never also counted as stalled, so only a blocked one has its outcome and
  // retry count reset; a stalled one keeps them.
  bool stalled = !blocked && s.pending_unix > 0 && s.reconcile_attempts >= kReconcileParkCount;
  if (!blocked && !stalled) return false;
  if (blocked) {
    s.last_outcome = "unblocked";
    s.outcome_unix = now;
    s.retry_count = 0;
  }
  s.reconcile_attempts = 0;
  return true;
}

std::size_t reopen_publication(const std::filesystem::path& dir) {
  // The records are reopened either way; an index that failed is made by
  // the next background child.
  (void)index_pending_markers(dir);
  std::size_t reopened = 0;
  for (const TriggerSession& session : list_trigger_states(dir)) {
    auto ids = trigger_ids(session.client, session.session_id);
    if (!ids) continue;
    auto lock = lock_trigger_state(dir, ids->client, ids->session_id);
    if (!lock) continue;
    TriggerState state = read_trigger_state(dir, ids->client, ids->session_id).value_or(TriggerState{});
    if (!reopen_record(state, now_unix())) continue;
    if (write_trigger_state(dir, ids->client, ids->session_id, state)) ++reopened;
  }
  return reopened;
}

}  // namespace korvel
