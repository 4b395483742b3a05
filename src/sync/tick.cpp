#include "sync/tick.hpp"

#include <algorithm>

#include "sync/channel_sync.hpp"
#include "sync/workspace_prep.hpp"

namespace korvel {
namespace {

// The links of each workspace, workspaces in order of their first link,
// links in the given order.
std::vector<std::vector<const SessionLink*>> workspace_groups(const std::vector<const SessionLink*>& order) {
  std::vector<std::vector<const SessionLink*>> groups;
  for (const SessionLink* link : order) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.front()->workspace_id == link->workspace_id; });
    if (group == groups.end())
      groups.push_back({link});
    else
      group->push_back(link);
  }
  return groups;
}

}  // namespace

std::expected<TickOutcome, TickFailure> run_sync_tick(ApiClient& client,
                                                      const std::vector<SessionLink>& links,
                                                      const std::string& user_id,
                                                      const TickOptions& options) {
  if (!options.dry_run)
    return std::unexpected(
        TickFailure{{}, CommandError::other("the live sync tick is not available in this build yet")});

  // A dry run neither reads nor moves the tick cursor.
  std::vector<const SessionLink*> order;
  for (const SessionLink& link : links) order.push_back(&link);

  TickOutcome outcome;
  outcome.dry_run = true;
  for (const auto& group : workspace_groups(order)) {
    auto planning = prepare_workspace(client, group, user_id);
    if (!planning) return std::unexpected(TickFailure{{}, std::move(planning.error())});
    for (const SessionLink* link : group) {
      auto report = sync_channel(client, *link, *planning);
      if (!report) return std::unexpected(TickFailure{{}, std::move(report.error())});
      outcome.reports.push_back(std::move(*report));
      if (options.budget.spent(std::chrono::steady_clock::now())) outcome.budget_spent = true;
    }
  }
  return outcome;
}

}  // namespace korvel
