/*
 * Runs the `sync` command, handing `--background` straight to run_background_sync. The foreground
 * path resolves the session, answers a live cooldown through throttled, builds a client and
 * fetches links, then, unless dry-run, takes the machine sync lock and fetches the links again
 * under it. One tick runs with the lock moved into it; afterwards a continuation may be handed
 * off, join records and channel fates follow the server, events and metrics go out, and print_tick
 * prints and decides the status. Failures before any report go through fail_run.
 */
#include "session/cmd_sync.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "backend/api.hpp"
#include "backend/cooldown.hpp"
#include "foundation/names.hpp"
#include "foundation/output.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/reporter.hpp"
#include "session/background.hpp"
#include "session/background_sync.hpp"
#include "session/fates.hpp"
#include "session/handoff.hpp"
#include "session/publication.hpp"
#include "session/sync_text.hpp"
#include "session/tick_events.hpp"
#include "session/tick_outcome.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/tick.hpp"

namespace korvel {
namespace {

// How long the foreground command waits for the sync lock.
constexpr std::uint64_t kForegroundLockWaitSecs = 30;

constexpr std::string_view kNoChannel =
    "This session has not joined any channel yet — `korvel join <channel>` first.";

Result<std::vector<SessionLink>> session_links(ApiClient& client, const SessionIdentity& identity,
                                               const cmd::Sync& command) {
  // command.channel is passed on, so the links can be limited to one channel.
  return fetch_session_links(client, identity.session_id, identity.client, client.user_id(), command.channel);
}

// Nothing to sync; the join records still learn what became of the links
// the server no longer lists.
Status print_no_channel(const cmd::Sync& command, ApiClient& client, const SessionIdentity& session) {
  // A dry run changes no join records.
  if (!command.dry_run) reconcile_channel_fates(client, session, client.user_id(), std::nullopt);
  print_json_or_text(command.json, kNoChannel,
                     Json{{"channels", Json::array()}, {"dry_run", command.dry_run}});
  return {};
}

// A failure before any report: each joined channel's health takes the
// attempt, unless the tick recorded it already, and gets the run's event;
// the outbox goes out with a fresh client when one can be built. A usage
// error (a channel this session never joined) touched no channel, so no
// channel's health counts it.
Status fail_run(const cmd::Sync& command, const SessionIdentity& session, double started_unix,
                CommandError error, const std::vector<std::string>& health_recorded = {}) {
  // A dry run records nothing and only returns the error.
  if (command.dry_run) return std::unexpected(std::move(error));
  const bool blocked = error.kind == ErrorKind::Denied || error.kind == ErrorKind::NotLoggedIn;
  const std::vector<std::string> channels = joined_channel_ids(session);
  record_sync_tick_event(
      session, channels,
      TickRun{.outcome = blocked ? "blocked" : "error", .error = &error, .started_at = started_unix},
      error.kind == ErrorKind::Usage ? channels : health_recorded, std::nullopt);
  // Metrics go out only when a client can be built; a failure is ignored.
  if (auto client = new_api_client(SignIn::Required, new_service_state())) (void)report_metrics(*client);
  return std::unexpected(std::move(error));
}

// Nothing is sent while the service asked for a cooldown: a continuation
// picks the sync up when it ends.
Status throttled(const cmd::Sync& command, const SessionIdentity& session, ServiceState& service) {
  const double now = now_unix();
  std::optional<Cooldown> cooldown = active_cooldown(service, now);
  // The wait runs from now to the cooldown's end, at least 1 s: until 1000.4 at now 900 gives 101
  // s. If the cooldown has ended meanwhile, 1 s.
  const double wait = cooldown ? std::max(std::ceil(cooldown->until_unix - now), 1.0) : 1.0;
  // Jittered, rounded up, then kept within 1..3600 s.
  const std::uint64_t delay = std::clamp<std::uint64_t>(ceil_secs(jitter_secs(wait)), 1, 3600);
  Status handoff = hand_off_continuation(session, delay);

  // A cooldown gone since the check is shown as a default-built Cooldown.
  Cooldown shown = cooldown.value_or(Cooldown{});
  std::string text = "throttled: the service asked for a cooldown (" + shown.source + ", HTTP " +
                     std::to_string(shown.status) + ") until " + format_utc(shown.until_unix) +
                     "; nothing was attempted; the background sync resumes then";
  // A failed hand-off only adds to the text; the command still succeeds.
  if (!handoff)
    text +=
        " (the continuation could not be spawned: " + handoff.error().text() + "; the next hook resumes it)";
  print_json_or_text(command.json, text,
                     Json{{"channels", Json::array()},
                          {"continued", handoff.has_value()},
                          {"cooldown", cooldown ? cooldown_json(*cooldown) : Json(nullptr)},
                          {"dry_run", false},
                          {"outcome", "cooldown"}});
  return {};
}

// Prints the tick's reports; channel errors, then a failed hand-off, fail
// the command afterwards.
Status print_tick(const cmd::Sync& command, const TickOutcome& outcome,
                  const std::optional<Status>& handoff) {
  std::string text;
  for (const std::string& block : print_sync_report(outcome.reports))
    text += (text.empty() ? "" : "\n") + block;
  if (command.dry_run) text = "DRY RUN — nothing transferred; the tick would do:\n" + text;
  // With no hand-off attempted, no progress line is added.
  if (handoff && *handoff)
    text +=
        "\nprogress: work remains and continues in the background; run `korvel sync` again to wait for it";
  else if (handoff)
    text += "\nprogress: work remains, but the continuation could not be spawned (" +
            handoff->error().text() + "); run `korvel sync` again";
  Json value = sync_report_json(outcome.reports, outcome.dry_run);
  value["outcome"] = tick_outcome_word(outcome);
  value["continued"] = handoff && handoff->has_value();
  print_json_or_text(command.json, text, value);

  // Channel errors take precedence over a failed hand-off in the returned error.
  std::size_t errors = 0;
  for (const ChannelSyncReport& r : outcome.reports) errors += r.errors.size();
  if (errors > 0)
    return std::unexpected(CommandError::api("sync completed with " + std::to_string(errors) + " error(s)"));
  if (handoff && !*handoff)
    return std::unexpected(CommandError::api(
        "sync made progress, but the continuation could not be handed off: " + handoff->error().text(),
        cause_of(handoff->error())));
  return {};
}

}  // namespace

Status cmd_sync(const cmd::Sync& command, const OptIdentity& identity) {
  // The background child reports nothing to its caller, so the command always succeeds here.
  if (command.background) {
    run_background_sync(command, child_claim(command), identity);
    return {};
  }
  const double started_unix = now_unix();
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());

  SharedServiceState service = new_service_state();
  // A dry run ignores a cooldown and proceeds.
  if (!command.dry_run && active_cooldown(*service, now_unix()))
    return throttled(command, *session, *service);

  auto client = new_api_client(SignIn::Required, service);
  if (!client) return fail_run(command, *session, started_unix, std::move(client.error()));
  auto links = session_links(*client, *session, command);
  if (!links) return fail_run(command, *session, started_unix, std::move(links.error()));
  if (links->empty()) return print_no_channel(command, *client, *session);

  std::optional<SyncLock> lock;
  if (!command.dry_run) {
    auto taken = try_sync_lock(kForegroundLockWaitSecs, "sync");
    if (!taken) return fail_run(command, *session, started_unix, std::move(taken.error()));
    // A busy lock fails the run, unlike the background child, which reports "busy".
    if (!*taken)
      return fail_run(
          command, *session, started_unix,
          CommandError::api(
              "another Korvel sync is already running on this machine (background ticks share one lock; " +
              describe_sync_lock_holder(now_unix()) +
              "); the lock now covers planning and publication only, so it should free up within seconds — retry in a moment."));
    lock = std::move(**taken);
    // Under the lock, the links as they are now.
    links = session_links(*client, *session, command);
    if (!links) {
      // The lock is released before fail_run records the failure.
      lock.reset();
      return fail_run(command, *session, started_unix, std::move(links.error()));
    }
    if (links->empty()) {
      lock.reset();
      return print_no_channel(command, *client, *session);
    }
  }

  TickOptions options{.dry_run = command.dry_run,
                      .origin = TickOrigin::Foreground,
                      .budget = {std::chrono::steady_clock::now(), kTickBudget},
                      .lock = std::move(lock)};
  // The tick takes ownership of the lock, if any.
  auto outcome = run_sync_tick(*client, *links, client->user_id(), std::move(options));
  if (!outcome)
    return fail_run(command, *session, started_unix, std::move(outcome.error().error),
                    outcome.error().health_recorded);

  std::optional<Status> handoff;
  if (!command.dry_run) {
    // A continuation is handed off only when the outcome leaves a delay.
    if (auto delay = continuation_delay_secs(*outcome, *service, now_unix(), jitter_factor()))
      handoff = hand_off_continuation(*session, *delay);
    // The join records follow the server's links: joins made elsewhere
    // are added, closed and vanished links marked, purged mirrors removed.
    backfill_join_records(*session, *links);
    reconcile_channel_fates(*client, *session, client->user_id(), std::nullopt);
    emit_sync_tick_events(*session, outcome->reports,
                          TickRun{.outcome = tick_outcome_word(*outcome),
                                  .started_at = started_unix,
                                  .cooldown_secs = cooldown_remaining_secs(*service, now_unix())});
    (void)report_metrics(*client);
  }
  // Reports are printed even when the hand-off failed; print_tick then turns that into the error.
  return print_tick(command, *outcome, handoff);
}

}  // namespace korvel
