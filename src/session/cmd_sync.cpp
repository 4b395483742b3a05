#include "session/cmd_sync.hpp"

#include <string>

#include "backend/api.hpp"
#include "foundation/output.hpp"
#include "session/sync_text.hpp"
#include "session/tick_outcome.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/tick.hpp"

namespace korvel {
namespace {

constexpr std::string_view kNoChannel =
    "This session has not joined any channel yet — `korvel join <channel>` first.";

Result<std::vector<SessionLink>> session_links(ApiClient& client, const SessionIdentity& identity,
                                               const cmd::Sync& command) {
  return fetch_session_links(client, identity.session_id, identity.client, client.user_id(), command.channel);
}

Status print_no_channel(const cmd::Sync& command) {
  print_json_or_text(command.json, kNoChannel,
                     Json{{"channels", Json::array()}, {"dry_run", command.dry_run}});
  return {};
}

// Prints the tick's reports; channel errors fail the command afterwards.
Status print_tick(const cmd::Sync& command, const TickOutcome& outcome) {
  std::string text;
  for (const std::string& block : print_sync_report(outcome.reports))
    text += (text.empty() ? "" : "\n") + block;
  text = "DRY RUN — nothing transferred; the tick would do:\n" + text;
  Json value = sync_report_json(outcome.reports, outcome.dry_run);
  value["outcome"] = tick_outcome_word(outcome);
  value["continued"] = false;
  print_json_or_text(command.json, text, std::move(value));

  std::size_t errors = 0;
  for (const ChannelSyncReport& r : outcome.reports) errors += r.errors.size();
  if (errors > 0)
    return std::unexpected(CommandError::api("sync completed with " + std::to_string(errors) + " error(s)"));
  return {};
}

}  // namespace

Status cmd_sync(const cmd::Sync& command, const OptIdentity& identity) {
  if (command.background || !command.dry_run)
    return std::unexpected(CommandError::other("'sync' is not available in this build yet"));
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());

  auto client = new_api_client(true, new_service_state());
  if (!client) return std::unexpected(client.error());
  auto links = session_links(*client, *session, command);
  if (!links) return std::unexpected(links.error());
  if (links->empty()) return print_no_channel(command);

  TickOptions options{.dry_run = true,
                      .origin = TickOrigin::Foreground,
                      .budget = {std::chrono::steady_clock::now(), kTickBudget}};
  auto outcome = run_sync_tick(*client, *links, client->user_id(), options);
  if (!outcome) return std::unexpected(std::move(outcome.error().error));
  return print_tick(command, *outcome);
}

}  // namespace korvel
