/*
 * Keeps the tick's records beside its reports. The cursor file round-trips as {"after": id}.
 * record_tick_health and defer_channel each enter admission under the home directory and admit the
 * channel's work under the claim before they read the previous health and write one failed
 * attempt. defer_with_pass joins the workspace pass and folds its outcomes into the report before
 * calling defer_channel, and every health write goes through record_health_now.
 */
#include "sync/tick_bookkeeping.hpp"

#include <algorithm>

#include "foundation/channel_epochs.hpp"
#include "foundation/error_class.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "sync/finalize.hpp"
#include "sync/fold.hpp"
#include "sync/mirror_dir.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

std::string encode_tick_cursor(const std::string& channel_id) {
  return json::dump_compact(Json{{"after", channel_id}});
}

std::expected<std::string, std::string> parse_tick_cursor(std::string_view text) {
  return parse_record(text, "TickCursor", [](StrictFields& f) { return f.text("after"); });
}

Status write_tick_cursor(const std::string& channel_id) {
  return write_file_atomic(tick_cursor_path(), encode_tick_cursor(channel_id), 0600);
}

std::optional<std::string> read_tick_cursor() {
  // Without a usable cursor the tick starts at its first channel.
  return or_absent(read_record_file(tick_cursor_path(), parse_tick_cursor));
}

bool record_tick_health(const std::string& channel_id, const CommandError& error,
                        const std::optional<LifecycleClaim>& claim) {
  // An id that does not parse returns false before any admission is taken.
  auto id = parse_channel_id(channel_id);
  if (!id) return false;
  // The admission value stays in scope until return, so the health write happens inside it.
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return false;
  if (!admit_channel_work(*id, claim)) return false;
  const std::filesystem::path dir = channel_mirror_dir(*id);
  if (!writable_mirror_dir(dir) || !create_dir_all(dir, 0777)) return false;
  // Missing health reads as the default. Carrying the counts over keeps a failed tick from
  // resetting them.
  const ChannelHealth previous = read_channel_health(dir).value_or(ChannelHealth{});
  ErrorClass cls = classify_error(error);
  HealthAttempt attempt;
  attempt.failure = HealthFailure{std::move(cls.cls), std::move(cls.code)};
  attempt.sessions_complete = previous.sessions_complete;
  attempt.sessions_incomplete = previous.sessions_incomplete;
  attempt.parked = previous.parked;
  return record_health_now(dir, attempt).has_value();
}

void defer_channel(const WorkspacePassHandle& workspace, ChannelSyncReport& report, const SessionLink& link,
                   const std::optional<LifecycleClaim>& claim) {
  // Only a report with a session fault records anything; a deferral without a fault writes no
  // health.
  if (report.session_faults.empty()) return;
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  const WorkspacePlanning& planning = workspace.planning();
  // When the planning holds a store ticket, the channel's admission is checked again against it.
  if (planning.store_ticket && !recheck_channel_admission(*planning.store_ticket)) return;
  if (!admit_channel_work(link.channel_id, claim)) return;

  const std::filesystem::path dir = channel_mirror_dir(link.channel_id);
  const ChannelHealth previous = read_channel_health(dir).value_or(ChannelHealth{});
  // linked stays empty when the planning has no rows for this channel.
  std::set<std::string> linked;
  if (auto rows = planning.rows_by_channel.find(link.channel_id.str());
      rows != planning.rows_by_channel.end())
    linked = linked_session_ids(rows->second);
  count_staged_transfers(report, dir, workspace_store_dir(link.workspace_id), linked);

  // The first fault's class and code stand for the whole attempt.
  const FaultRecord& first = report.session_faults.front().fault;
  HealthAttempt attempt;
  attempt.failure = HealthFailure{first.cls, first.code};
  attempt.sessions_complete = previous.sessions_complete;
  // Deferral never lowers the incomplete count: with 5 previously and 3 remaining, 5 is kept.
  attempt.sessions_incomplete =
      std::max<std::uint64_t>(previous.sessions_incomplete, report.remaining.size());
  attempt.parked = report.parked_transfers;
  attempt.made_progress = !report.uploaded.empty() || !report.in_progress.empty();
  // Each step runs only if the ones before succeeded. The first failure goes into the report's
  // errors under "health".
  Status recorded = writable_mirror_dir(dir);
  if (recorded) recorded = create_dir_all(dir, 0777);
  if (recorded) recorded = record_health_now(dir, attempt);
  if (!recorded) add_error(report, recorded.error(), "health");
}

void defer_with_pass(WorkspacePassHandle& workspace, ChannelSyncReport& report, const SessionLink& link,
                     const std::optional<LifecycleClaim>& claim, const WaitProbe& probe) {
  // join waits for the pass to finish, so the outcomes are final before they are folded.
  const PassOutcomes& outcomes = workspace.join(probe);
  const auto& rows_by_channel = workspace.planning().rows_by_channel;
  auto rows = rows_by_channel.find(link.channel_id.str());
  // A channel without rows in the planning passes nullptr.
  fold_channel_outcomes(report, outcomes, rows == rows_by_channel.end() ? nullptr : &rows->second,
                        link.channel_id.str());
  defer_channel(workspace, report, link, claim);
}

Status record_health_now(const std::filesystem::path& mirror_dir, const HealthAttempt& attempt) {
  return record_channel_health(mirror_dir, attempt, now_unix());
}

}  // namespace korvel
