/*
 * Wraps each background write step in a state-change admission, held as a file descriptor for
 * exactly the step's duration; a refused admission skips the step silently.
 */
#include "session/admitted_step.hpp"

namespace korvel {

void run_admitted_step(const std::optional<LifecycleClaim>& claim, const std::function<void()>& step) {
  std::optional<UniqueFd> admission = admit_state_change(claim);
  if (!admission) return;
  step();
}

FlushReport drain_outbox_admitted(ApiClient& client, const std::optional<LifecycleClaim>& claim) {
  return drain_outbox_with_step_runner(client,
                                       [&claim](const WriteStep& step) { run_admitted_step(claim, step); });
}

}  // namespace korvel
