/*
 * Joins a workspace pass thread and gathers its results into PassOutcomes. For each session whose
 * publication was refused without being recorded, it asks the backend whether any channel still
 * links the session live. A live session's failure is counted in its staging obligation, and a
 * retired session's obligation is removed. The result's retry time and freshness then follow what
 * the obligation says. A failed pass skips all of this and carries only the failure, the missing
 * sessions and the waiting transfers.
 */
#include "sync/pass_join.hpp"

#include <cmath>

#include "backend/query.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"
#include "sync/links.hpp"
#include "sync/retry.hpp"

namespace korvel {
namespace {

std::optional<std::string> text_at(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Whether the session's link to the channel is retired: gone, unlinked, or
// into a channel or workspace on its way out. A row that is no object counts
// as live.
bool link_retired(const std::vector<Json>& rows) {
  // No row means the link is gone; an unlinked_at that is empty text does not retire it.
  if (rows.empty()) return true;
  const Json& row = rows.front();
  if (!row.is_object()) return false;
  if (auto unlinked = text_at(row, "unlinked_at"); unlinked && !unlinked->empty()) return true;
  const Json* channel = json::find(row, "channels");
  if (!channel || !channel->is_object()) return false;
  const Json* workspace = json::find(*channel, "workspaces");
  // A channel without a workspace object reads the workspace fields from an empty object, so they
  // count as absent.
  const Json no_workspace = Json::object();
  const Json& ws = workspace && workspace->is_object() ? *workspace : no_workspace;
  // Any state word from the channel's archive or deletion times, or the workspace's freeze or
  // deletion times, marks the link retired.
  return channel_state_word(text_at(*channel, "archived_at"), text_at(*channel, "deleting_at"),
                            text_at(ws, "frozen_at"), text_at(ws, "deleting_at"))
      .has_value();
}

// True while some channel still links the session live; a failed query
// stops the question as a live link would.
bool still_linked(ApiClient& client, const std::string& session_id,
                  const std::vector<std::string>& channel_ids) {
  for (const std::string& channel_id : channel_ids) {
    auto rows = select_rows(
        client, "session_channel_links",
        {{"select", "unlinked_at,channels(archived_at,deleting_at,workspaces(frozen_at,deleting_at))"},
         {"session_id", "eq." + session_id},
         {"channel_id", "eq." + channel_id}});
    // A failed query returns at once, so later channels are not asked; with no channel ids at all
    // the session counts as retired.
    if (!rows || !link_retired(*rows)) return true;
  }
  return false;
}

std::uint64_t whole_now() { return whole_unix_secs(now_unix()); }

}  // namespace

void settle_refused_sessions(ApiClient& client, const WorkspacePassContext& context,
                             std::map<std::string, PassSessionResult>& results) {
  for (auto& [id, result] : results) {
    const auto* failure = result.outcome.failed();
    if (!failure || !failure->unrecorded) continue;
    const bool live = still_linked(client, id, result.channel_ids);
    // Cleared first, so a closed admission or an id that fails to parse leaves the result not
    // fresh.
    result.fresh = false;
    auto admission = enter_admission_in(korvel_home());
    if (!admission || !recheck_channel_admission(context.store_ticket)) continue;
    auto safe = SafeId::parse(id);
    if (!safe) continue;
    const std::filesystem::path staging = staging_dir(context.store_dir, *safe);
    if (live)
      record_obligation_fault(staging, failure->error);
    else
      remove_obligation(staging);
    auto obligation = read_obligation(staging);
    // A record that is not parked and has next_retry_unix 1700 gives retry_unix 1700; a parked
    // record, no record, or a time of 0 gives 0.
    result.retry_unix = obligation && !obligation->parked && obligation->next_retry_unix > 0
                            ? obligation->next_retry_unix
                            : 0;
    result.fresh = live;
  }
}

PassOutcomes join_workspace_pass(ApiClient& client, PassThread& pass, std::vector<MissingSession> missing,
                                 std::vector<WaitingTransfer> waiting) {
  PassOutcomes outcomes;
  outcomes.missing = std::move(missing);
  outcomes.waiting = std::move(waiting);
  // Filled from the context before the join, so the channel set is known even when the pass fails.
  for (const PassChannel& channel : pass.context().channels)
    outcomes.pass_channels.insert(channel.link.channel_id.str());
  auto report = pass.join();
  if (!report) {
    // The fault is stamped with the current time in whole seconds.
    FaultRecord fault = describe_api_error(report.error(), whole_now());
    outcomes.pass_failure = PassFailure{report.error().text(), std::move(fault)};
    return outcomes;
  }
  settle_refused_sessions(client, pass.context(), report->results);
  outcomes.sessions = std::move(report->current_sessions);
  outcomes.results = std::move(report->results);
  outcomes.reclaims = std::move(report->reclaims);
  return outcomes;
}

}  // namespace korvel
