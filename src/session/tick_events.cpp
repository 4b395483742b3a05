/*
 * Builds the sync_tick usage events a sync run appends to the outbox, one per channel.
 * emit_sync_tick_events handles runs with reports. Each event there carries transfer and leftover
 * counts, failures, backlog age, health fields when the channel's health record shows an attempt
 * from this run, and the invoking session's facts. record_sync_tick_event handles runs that failed
 * before reporting. It first records the run's error as health for channels not yet recorded, then
 * emits events carrying only duration, channel count and any health fields. TickSurroundings
 * bundles the clock, publication state, installation id and health reader, and the builders take
 * it as a parameter.
 */
#include "session/tick_events.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "foundation/error_class.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/installation.hpp"
#include "sync/tick_bookkeeping.hpp"

namespace korvel {
namespace {

// An outcome outside this list is reported as "error".
constexpr std::array<std::string_view, 6> kOutcomeWords = {"synced",  "progress", "error",
                                                           "blocked", "busy",     "missing"};
// Rows held back for one of these are deferred; every other row is owed.
constexpr std::array<std::string_view, 6> kDeferralWords = {"budget", "cooldown",       "drain",
                                                            "locked", "channel_locked", "slots"};
// Skips that say nothing of the channel's own health.
constexpr std::array<std::string_view, 4> kHealthlessSkips = {"budget", "retired", "cooldown", "deleting"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Counts pass through this cap, so an event never carries more than kTickCountCap for them.
std::uint64_t capped(std::uint64_t value, std::uint64_t cap = kTickCountCap) { return std::min(value, cap); }

std::string_view outcome_word(std::string_view word) { return one_of(kOutcomeWords, word) ? word : "error"; }

// Any state other than published or blocked is reported as pending.
std::string_view state_word(std::string_view word) {
  return word == "published" || word == "blocked" ? word : "pending";
}

ErrorClass run_class(const TickRun& run) {
  return run.error ? classify_error(*run.error) : ErrorClass{"none", {}};
}

// A stored failure in canonical words; an "other" carries no code.
ErrorClass fault_class(const FaultRecord& fault) {
  std::string cls(error_class_name(fault.cls));
  std::optional<std::string> code = cls == "other" ? std::nullopt : fault.code;
  return {std::move(cls), std::move(code)};
}

ErrorClass channel_class(const ChannelSyncReport& report, const ErrorClass& run_level) {
  // The first cause found wins: a run-level error, then the first upload fault, then the first
  // obligation fault, then the first report error. A channel with none of these reports "none".
  if (run_level.cls != "none") return run_level;
  if (!report.session_faults.empty()) return fault_class(report.session_faults.front().fault);
  if (!report.obligation_faults.empty()) return fault_class(report.obligation_faults.front().fault);
  if (!report.errors.empty()) return first_error_class(report);
  return {"none", {}};
}

Json transfer_error(std::string_view direction, const FaultRecord& fault) {
  ErrorClass cls = fault_class(fault);
  Json entry{{"direction", direction}, {"error_class", cls.cls}};
  if (cls.code) entry["error_code"] = *cls.code;
  return entry;
}

// There are at most two entries, the first upload fault and the first download fault, each tagged
// with its direction.
Json transfer_errors(const ChannelSyncReport& report) {
  Json list = Json::array();
  if (!report.session_faults.empty())
    list.push_back(transfer_error("upload", report.session_faults.front().fault));
  if (!report.download_faults.empty())
    list.push_back(transfer_error("download", report.download_faults.front()));
  return list;
}

// Work left for later, by direction: deferred rows, and the rest owed.
struct LeftOver {
  std::uint64_t up_owed = 0, down_owed = 0, up_deferred = 0, down_deferred = 0;
};

LeftOver left_over(const ChannelSyncReport& report) {
  LeftOver out;
  for (const RemainingSession& row : report.remaining) {
    // A row without a reason, or with a reason outside kDeferralWords, counts as owed. For
    // example, upload rows with reasons backoff and slots give up_owed 1 and up_deferred 1.
    const bool deferred = row.reason && one_of(kDeferralWords, *row.reason);
    ++(row.upload ? (deferred ? out.up_deferred : out.up_owed)
                  : (deferred ? out.down_deferred : out.down_owed));
  }
  return out;
}

// The run's start for the health test: the unrounded elapsed time, so that
// an attempt recorded in a run's first half second still counts as this
// run's; a clock that went back gives now.
double run_start_now(const TickRun& run, double now) { return now - std::max(now - run.started_at, 0.0); }

std::uint64_t backlog_age_secs(double oldest, double now) {
  // Written as !(x > 0), so NaN also gives 0, as do a missing stamp and a non-positive truncated
  // age. Larger ages clamp to kBacklogAgeCap; for example, oldest 1000.0 at now 1059.9 gives 59.
  if (!(oldest > 0)) return 0;
  const double age = std::trunc(now - oldest);
  if (!(age > 0)) return 0;
  return age >= static_cast<double>(kBacklogAgeCap) ? kBacklogAgeCap : static_cast<std::uint64_t>(age);
}

const SessionRow* invoking_row(const SessionIdentity& identity,
                               const std::vector<ChannelSyncReport>& reports) {
  // The first row in any report whose session_id matches is returned. The pointer points into
  // reports and is valid only while they are.
  for (const ChannelSyncReport& report : reports)
    for (const SessionRow& row : report.sessions)
      if (row.session_id == identity.session_id) return &row;
  return nullptr;
}

Json report_counts(const ChannelSyncReport& report, std::size_t channels, std::uint64_t duration,
                   const TickRun& run, double now) {
  // The owed, deferred and failed counts and the cooldown are capped; uploaded, downloaded,
  // progressed and remaining are not.
  const LeftOver left = left_over(report);
  const std::uint64_t uploaded = report.uploaded.size(), downloaded = report.downloaded.size();
  return Json{{"duration_secs", duration},
              {"channels", channels},
              {"up_bytes", report.upload_transfer.client_bytes},
              {"down_bytes", report.download_transfer.client_bytes},
              {"up_full", report.upload_transfer.full},
              {"up_delta", report.upload_transfer.delta},
              {"down_full", report.download_transfer.full},
              {"down_delta", report.download_transfer.delta},
              {"up_to_date", report.up_to_date},
              {"uploaded", uploaded},
              {"downloaded", downloaded},
              {"up_remaining", capped(left.up_owed)},
              {"down_remaining", capped(left.down_owed)},
              {"up_failed", capped(report.session_faults.size())},
              {"down_failed", capped(report.download_faults.size())},
              {"up_deferred", capped(left.up_deferred)},
              {"down_deferred", capped(left.down_deferred)},
              {"progressed", uploaded + downloaded + report.in_progress.size()},
              {"remaining", report.remaining.size()},
              {"parked", report.parked_transfers},
              {"backlog_age_secs", backlog_age_secs(report.staged_oldest_unix, now)},
              {"cooldown_secs", capped(run.cooldown_secs.value_or(0))}};
}

UsageEvent tick_event(const SessionIdentity& identity, const std::string& channel_id, const std::string& at,
                      const ClientContext& context, const TickRun& run, const TickSurroundings& around,
                      const ErrorClass& cls, Json errors, Json counts) {
  UsageEvent event =
      event_envelope(at, identity.client, identity.session_id, channel_id, "sync_tick", context);
  event["reporter_id"] = around.reporter_id;
  event["transfer_errors"] = std::move(errors);
  event["outcome"] = outcome_word(run.outcome);
  event["state"] = state_word(around.state);
  event["error_class"] = cls.cls;
  if (cls.code) event["error_code"] = *cls.code;
  event["counts"] = std::move(counts);
  return event;
}

// A channel id that SafeId::parse rejects has no health, so no health fields are added for it.
std::optional<ChannelHealth> health_of(const std::string& channel_id) {
  auto id = SafeId::parse(channel_id);
  if (!id) return std::nullopt;
  return read_channel_health(channel_mirror_dir(*id));
}

TickSurroundings surroundings(const SessionIdentity& identity) {
  return {.now = now_unix(),
          .state = std::string(publication_state_word(identity)),
          .reporter_id = load_or_create_installation().installation_id,
          .health = health_of};
}

}  // namespace

std::string_view publication_state_word(const TriggerState& state) {
  // A positive pending stamp means the session is not yet published; its last outcome then decides
  // between blocked and pending.
  if (state.pending_unix > 0) return state.last_outcome == "blocked" ? "blocked" : "pending";
  return "published";
}

std::string_view publication_state_word(const SessionIdentity& identity) {
  return publication_state_word(peek_trigger_state(identity.client, identity.session_id));
}

std::uint64_t run_duration_secs(double started_at, double now) {
  const double rounded = std::round(now - started_at);
  if (!(rounded > 0)) return 0;
  // 18446744073709551616.0 is 2^64, one past the largest uint64, so values at or above it saturate
  // instead of overflowing the cast; non-positive and NaN durations give 0.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

void add_health_fields(Json& counts, const std::optional<ChannelHealth>& health, double since) {
  // Fields are added only when the last attempt is positive and not earlier than since, so it
  // belongs to this run. health_clean is 1 when that attempt was also the last clean one. parked
  // here overwrites the report's own parked count.
  if (!health || !(health->last_attempt_unix > 0) || health->last_attempt_unix < since) return;
  counts["health_observed"] = 1;
  counts["health_clean"] = health->last_attempt_unix == health->last_clean_unix ? 1 : 0;
  counts["health_failures"] = capped(health->consecutive_failures);
  counts["health_incomplete"] = capped(health->sessions_incomplete);
  counts["parked"] = capped(health->parked);
}

void add_health_fields(Json& counts, const std::string& channel_id, double since) {
  add_health_fields(counts, health_of(channel_id), since);
}

std::vector<UsageEvent> sync_tick_events(const SessionIdentity& identity,
                                         const std::vector<ChannelSyncReport>& reports, const TickRun& run,
                                         const TickSurroundings& around) {
  std::vector<UsageEvent> events;
  // An empty report list yields no events.
  if (reports.empty()) return events;
  const SessionRow* row = invoking_row(identity, reports);
  // Without a matching session row, the events carry a default ClientContext and no session facts.
  const ClientContext context = row ? row->context : ClientContext{};
  const std::uint64_t duration = run_duration_secs(run.started_at, around.now);
  const std::string at = format_utc_millis(around.now);
  const ErrorClass run_level = run_class(run);
  for (const ChannelSyncReport& report : reports) {
    // A channel being deleted gets no event at all.
    if (report.skipped == "deleting") continue;
    Json counts = report_counts(report, reports.size(), duration, run, around.now);
    // Health is left out for skips in kHealthlessSkips and when no health reader is set; the
    // cutoff is the run's start.
    if (!(report.skipped && one_of(kHealthlessSkips, *report.skipped)) && around.health)
      add_health_fields(counts, around.health(report.channel_id), run_start_now(run, around.now));
    if (row) {
      counts["size_bytes"] = row->facts.size_bytes;
      counts["record_count"] = row->facts.record_count;
      counts["compactions"] = row->facts.compactions;
      counts["human_mentions"] = row->facts.human_korvel_mentions;
    }
    events.push_back(tick_event(identity, report.channel_id, at, context, run, around,
                                channel_class(report, run_level), transfer_errors(report),
                                std::move(counts)));
  }
  return events;
}

std::vector<UsageEvent> failed_run_tick_events(const SessionIdentity& identity,
                                               const std::vector<std::string>& channel_ids,
                                               const TickRun& run, const TickSurroundings& around) {
  std::vector<UsageEvent> events;
  const std::uint64_t duration = run_duration_secs(run.started_at, around.now);
  const std::string at = format_utc_millis(around.now);
  const ErrorClass cls = run_class(run);
  for (const std::string& channel_id : channel_ids) {
    Json counts{{"duration_secs", duration}, {"channels", channel_ids.size()}};
    // Health fields are read only when the run carries an error.
    if (run.error && around.health)
      add_health_fields(counts, around.health(channel_id), run_start_now(run, around.now));
    events.push_back(tick_event(identity, channel_id, at, ClientContext{}, run, around, cls, Json::array(),
                                std::move(counts)));
  }
  return events;
}

void emit_sync_tick_events(const SessionIdentity& identity, const std::vector<ChannelSyncReport>& reports,
                           const TickRun& run) {
  if (reports.empty()) return;
  // surroundings is built only when there are reports, so an empty run loads no installation id.
  append_outbox_events(sync_tick_events(identity, reports, run, surroundings(identity)));
}

void record_sync_tick_event(const SessionIdentity& identity, const std::vector<std::string>& channel_ids,
                            const TickRun& run, const std::vector<std::string>& recorded_channel_ids,
                            const std::optional<LifecycleClaim>& claim) {
  if (channel_ids.empty()) return;
  // Channels in recorded_channel_ids keep their existing health record, and the rest get the run's
  // error. A failure to record is ignored.
  if (run.error)
    for (const std::string& channel : channel_ids)
      if (std::find(recorded_channel_ids.begin(), recorded_channel_ids.end(), channel) ==
          recorded_channel_ids.end())
        (void)record_tick_health(channel, *run.error, claim);  // best effort, like the tick's own
  // The events are built after the health writes above, so health_of reads the records as just
  // updated.
  append_outbox_events(failed_run_tick_events(identity, channel_ids, run, surroundings(identity)));
}

}  // namespace korvel
