// The sync_tick usage events: one a channel at the end of every sync run,
// foreground or background, appended to the metrics outbox. Recording usage
// never fails the run: nothing here reports an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/identity.hpp"
#include "foundation/error.hpp"
#include "foundation/health.hpp"
#include "foundation/lifecycle.hpp"
#include "metrics/usage_event.hpp"
#include "session/trigger_state.hpp"
#include "sync/report.hpp"
#include "util/json.hpp"

namespace korvel {

// Counts that could grow without bound are written as at most this.
inline constexpr std::uint64_t kTickCountCap = 100000;
// backlog_age_secs is capped separately, at this.
inline constexpr std::uint64_t kBacklogAgeCap = 100000000;

// What a run tells its events.
struct TickRun {
  std::string_view outcome;                      // the run's outcome word
  const CommandError* error = nullptr;           // the run's error, if any
  double started_at = 0;                         // unix seconds
  std::optional<std::uint64_t> cooldown_secs{};  // left of the service cooldown
};

// What the writers read from the machine; tests hand in their own.
struct TickSurroundings {
  double now = 0;
  std::string state;        // publication state word
  std::string reporter_id;  // the installation id
  std::function<std::optional<ChannelHealth>(const std::string& channel_id)> health{};
};

// "blocked" or "pending" while the record has a pending mark (by its last
// outcome), else "published"; a session never synced reads "published".
std::string_view publication_state_word(const TriggerState& state);
// The same for the session's record, peeked without a lock.
std::string_view publication_state_word(const SessionIdentity& identity);

// now - started_at rounded half away from zero; negative or NaN gives 0.
std::uint64_t run_duration_secs(double started_at, double now);

// Adds health_observed, health_clean, health_failures, health_incomplete and
// parked (replacing the report's) when the record's last attempt is at or
// after since; nothing for no record or an older attempt.
void add_health_fields(Json& counts, const std::optional<ChannelHealth>& health, double since);
// The same with the channel's own .health.json (nothing for an unfit id).
void add_health_fields(Json& counts, const std::string& channel_id, double since);

// One event a report (none for a channel being deleted), in report order.
std::vector<UsageEvent> sync_tick_events(const SessionIdentity& identity,
                                         const std::vector<ChannelSyncReport>& reports, const TickRun& run,
                                         const TickSurroundings& around);
// One event a joined channel for a run that ended without reports.
std::vector<UsageEvent> failed_run_tick_events(const SessionIdentity& identity,
                                               const std::vector<std::string>& channel_ids,
                                               const TickRun& run, const TickSurroundings& around);

// Appends sync_tick_events for a finished tick to the outbox.
void emit_sync_tick_events(const SessionIdentity& identity, const std::vector<ChannelSyncReport>& reports,
                           const TickRun& run);
// For a run without reports: with an error, first records the failed
// attempt in the health of each channel not in recorded_channel_ids; then
// appends failed_run_tick_events to the outbox.
void record_sync_tick_event(const SessionIdentity& identity, const std::vector<std::string>& channel_ids,
                            const TickRun& run, const std::vector<std::string>& recorded_channel_ids,
                            const std::optional<LifecycleClaim>& claim);

}  // namespace korvel
