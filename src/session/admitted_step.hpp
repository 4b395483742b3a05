// The background child's writes outside the tick: each one runs only while
// the state home admits state changes (and the child's lifecycle claim, if
// it has one, still holds), so a local reset silences it mid-run.
#pragma once

#include <functional>
#include <optional>

#include "foundation/lifecycle.hpp"
#include "metrics/reporter.hpp"

namespace korvel {

// Runs step under a shared admission, closed right after; skips it when
// admission or the claim's binding refuses.
void run_admitted_step(const std::optional<LifecycleClaim>& claim, const std::function<void()>& step);

// The reporter run of a background child: events are sent whatever
// admission says, but the cursor and the flush line are written only
// through run_admitted_step.
FlushReport drain_outbox_admitted(ApiClient& client, const std::optional<LifecycleClaim>& claim);

}  // namespace korvel
