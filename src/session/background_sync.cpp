/*
 * Runs one detached background sync child. After its delay and a short pause it checks the session
 * identity and claim binding, then either takes the cooldown path or marks the run started and
 * calls attempt, which fetches links, takes the machine sync lock and hands it to tick_loop. Every
 * step writes into one Run, which finish turns into the stored outcome, tick events, an outbox
 * drain, the next child and a sync.jsonl record. Admission is entered, and the lifecycle binding
 * checked, before each of these writes, so a child whose claim was lost stops without touching
 * shared state.
 */
#include "session/background_sync.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "backend/api.hpp"
#include "backend/cooldown.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "session/admitted_step.hpp"
#include "session/background.hpp"
#include "session/fates.hpp"
#include "session/handoff.hpp"
#include "session/publication.hpp"
#include "session/sync_rows.hpp"
#include "session/tick_events.hpp"
#include "session/tick_outcome.hpp"
#include "session/trigger_state.hpp"
#include "session/trigger_transitions.hpp"
#include "sync/tick.hpp"

namespace korvel {
namespace {

// Upper bound on ticks in one run while the transcript keeps changing.
constexpr int kMaxTicks = 3;
// Extra pause after the requested delay, before any work.
constexpr std::uint64_t kStartPauseSecs = 2;
// Wait before a fresh background child when a progress or synced run ended without being published
// everywhere.
constexpr std::uint64_t kNotCurrentRetrySecs = 30;
// Upper bound on the delay scheduled after a cooldown.
constexpr std::uint64_t kCooldownDelayMaxSecs = 3600;
// Activity label handed to try_sync_lock.
constexpr std::string_view kActivity = "sync background";

// Sleeps the whole time, resuming after a signal.
void sleep_secs(std::uint64_t secs) {
  // The clamp keeps the cast within any time_t range; nanosleep writes the remaining time back
  // into left, so each retry after EINTR sleeps only what is left, while any other error ends the
  // sleep early.
  timespec left{static_cast<time_t>(std::min<std::uint64_t>(secs, INT32_MAX)), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// True while admission holds, bound to the claim when there is one.
bool admitted_now(const std::optional<UniqueFd>& admission, const std::optional<WorkClaim>& claim) {
  // No admission means false; without a claim, admission alone is enough.
  return admission && (!claim || check_lifecycle_binding(claim->lifecycle_id));
}

// Rounds half away from zero: 12.34 becomes 123.4, 123, then 12.3; 0.25 becomes 2.5, 3, then 0.3.
double one_decimal(double secs) { return std::round(secs * 10) / 10; }

bool same_file(const std::optional<RegularFileStat>& a, const std::optional<RegularFileStat>& b) {
  // Size and mtime stand in for content; a missing stat on either side never counts as the same
  // file.
  return a && b && a->size == b->size && a->mtime == b->mtime;
}

// A pair matches only when both the client and the vendor session id match.
bool holds(const std::vector<SessionIdentityPair>& pairs, const SessionIdentity& identity) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const SessionIdentityPair& p) {
    return p.client == identity.client && p.vendor_session_id == identity.session_id;
  });
}

bool has_errors(const TickOutcome& outcome) {
  return std::any_of(outcome.reports.begin(), outcome.reports.end(),
                     [](const ChannelSyncReport& r) { return !r.errors.empty(); });
}
bool has_obligation_faults(const TickOutcome& outcome) {
  return std::any_of(outcome.reports.begin(), outcome.reports.end(),
                     [](const ChannelSyncReport& r) { return !r.obligation_faults.empty(); });
}

// The session is current in every channel that still takes it.
bool published_everywhere(const TickOutcome& outcome, const SessionIdentity& identity) {
  // A channel skipped for one of these reasons counts as published; any other channel must list
  // the identity. With no reports all_of is true.
  static constexpr std::string_view kClosed[] = {"archived", "deleting", "retired", "frozen", "export"};
  return std::all_of(outcome.reports.begin(), outcome.reports.end(), [&](const ChannelSyncReport& r) {
    if (r.skipped && std::find(std::begin(kClosed), std::end(kClosed), *r.skipped) != std::end(kClosed))
      return true;
    return holds(r.listed_identities, identity);
  });
}

Json message_of(std::string text) { return Json{{"message", std::move(text)}}; }

// What one run came to, filled as it goes.
struct Run {
  // Starts as "error" so a run that fails before any tick is recorded as one.
  std::string word = "error";
  std::optional<CommandError> error{};
  std::vector<std::string> health_recorded{};
  std::optional<TickOutcome> last_outcome{};
  int ticks = 0;
  double iteration_start = 0;
  bool published = false;
  // Stays null until a tick or a failure fills it.
  Json channels = nullptr;
};

// The references point into run_background_sync's locals, which outlive every use of a Child.
struct Child {
  const cmd::Sync& command;
  const SessionIdentity& identity;
  const TriggerIds& ids;
  const ChildClaim& claim;
  SharedServiceState service;
  double started = 0;
};

// The ticks, up to three while the transcript keeps changing. Called with
// the machine sync lock held and the links read under it.
Status tick_loop(const Child& c, ApiClient& client, const std::vector<SessionLink>& links, SyncLock lock,
                 Run& run) {
  // One budget for all ticks of the run, measured from before the first.
  const TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
  // The first tick uses the lock from attempt; later ticks must take it again.
  std::optional<SyncLock> held = std::move(lock);
  for (;;) {
    const double iteration_start = now_unix();
    // Stat taken before the tick so the check after it can tell whether the transcript changed
    // meanwhile.
    const std::optional<RegularFileStat> before = stat_transcript(c.identity.session_file);
    if (!held) {
      auto taken = try_sync_lock(kSyncLockWaitSecs, kActivity);
      if (!taken) return std::unexpected(taken.error());
      // The lock is busy on a later tick: the run ends with the previous tick's word, not
      // published.
      if (!*taken) {
        run.published = false;
        return {};
      }
      held = std::move(**taken);
    }
    run.iteration_start = iteration_start;
    ++run.ticks;
    // A --continuation child ticks as a continuation, any other as a background tick.
    auto outcome = run_sync_tick(
        client, links, client.user_id(),
        TickOptions{.dry_run = false,
                    .origin = c.command.continuation ? TickOrigin::Continuation : TickOrigin::Background,
                    .budget = budget,
                    .lock = std::move(held),
                    .claim = c.claim.lifecycle});
    held = std::nullopt;  // moved into the tick, which releases it
    if (!outcome) {
      // Kept so finish can record the failed run without counting those channels' health twice.
      run.health_recorded = std::move(outcome.error().health_recorded);
      return std::unexpected(std::move(outcome.error().error));
    }
    run_admitted_step(c.claim.lifecycle, [&] { backfill_join_records(c.identity, links); });
    run.word = tick_outcome_word(*outcome);
    run.channels = sync_rows_json(outcome->reports);
    // A tick may be followed by another when it made progress or synced, or when it saw obligation
    // faults without errors.
    const bool may_repeat = run.word == "progress" || run.word == "synced" ||
                            (!has_errors(*outcome) && has_obligation_faults(*outcome));
    // Computed before the blocked check, which then overrides it to false.
    run.published = published_everywhere(*outcome, c.identity);
    if (std::any_of(outcome->reports.begin(), outcome->reports.end(),
                    [&](const ChannelSyncReport& r) { return holds(r.blocked_identities, c.identity); }))
      run.word = "blocked";
    run.last_outcome = std::move(*outcome);
    if (!may_repeat || run.word == "blocked") {
      run.published = false;
      return {};
    }
    // Waits a second so a transcript still being written shows a new stat.
    sleep_secs(1);
    const std::optional<RegularFileStat> after = stat_transcript(c.identity.session_file);
    if (!before || !after) {
      run.word = "missing";
      run.channels = message_of("transcript missing or unreadable: " + c.identity.session_file.string());
      run.published = false;
      return {};
    }
    // Unchanged transcript: the only normal return that keeps run.published as
    // published_everywhere set it.
    if (same_file(before, after)) return {};
    // Changed again but the cap is reached, so the session may not be current.
    if (run.ticks >= kMaxTicks) {
      run.published = false;
      return {};
    }
  }
}

// From the client to the end of the ticks; an error ends the attempt.
Status attempt(const Child& c, Run& run) {
  auto client = new_api_client(SignIn::Required, c.service);
  if (!client) return std::unexpected(client.error());
  const std::string user_id = client->user_id();
  // Shared by both empty-link cases: fates are still reconciled, and the word becomes
  // "no_channels" without an error.
  auto no_channels = [&] {
    reconcile_channel_fates(*client, c.identity, user_id, c.claim.lifecycle);
    run.word = "no_channels";
    return Status{};
  };
  // A first fetch without the lock, so a session with no channels never waits for it.
  auto links = fetch_session_links(*client, c.identity.session_id, c.identity.client, user_id, std::nullopt);
  if (!links) return std::unexpected(links.error());
  if (links->empty()) return no_channels();

  auto taken = try_sync_lock(kSyncLockWaitSecs, kActivity);
  if (!taken) return std::unexpected(taken.error());
  // Another sync holds the lock: "busy", not an error, and no tick.
  if (!*taken) {
    run.word = "busy";
    return {};
  }
  SyncLock lock = std::move(**taken);
  // Under the lock, the links as they are now.
  links = fetch_session_links(*client, c.identity.session_id, c.identity.client, user_id, std::nullopt);
  if (!links) return std::unexpected(links.error());
  if (links->empty()) {
    // The lock is released before reconciling fates, which needs no lock.
    lock.release();
    return no_channels();
  }
  // The lock is moved in; tick_loop passes it on to the first tick.
  Status ticked = tick_loop(c, *client, *links, std::move(lock), run);
  if (!ticked) return ticked;
  // Only reached when the ticks ended without an error.
  reconcile_channel_fates(*client, c.identity, user_id, c.claim.lifecycle);
  return {};
}

Json tick_json(const cmd::Sync& command, int loops, bool stable) {
  return Json{{"delayed", command.delay != 0}, {"loops", loops}, {"stable", stable}};
}

// While the service asked for a cooldown: nothing is sent; the next child
// is claimed for its end.
void cooldown_path(const Child& c, const Cooldown& cooldown) {
  auto admission = enter_admission_in(korvel_home());
  // Without admission, or with a claim no longer bound, nothing is recorded or scheduled.
  if (!admission || (c.claim.lifecycle && !check_lifecycle_binding(c.claim.lifecycle->lifecycle_id))) return;
  if (!mark_background_started(c.ids.client, c.ids.session_id, c.claim, c.started)) return;
  // The outcome keeps the owed work as it is, so a record left unwritten
  // owes the same; it only misses the word "progress".
  (void)record_background_outcome(c.ids.client, c.ids.session_id,
                                  BackgroundOutcome{.word = "progress",
                                                    .started_at = c.started,
                                                    .now = now_unix(),
                                                    .run_started_at = c.started,
                                                    .claim = c.claim.lifecycle,
                                                    .owed = OwedWork::Keep});
  Cooldown shown = cooldown;
  // The cooldown is read again; only if it is still active is a continuation scheduled for its
  // end. From until 1000.4 and started 900, wait is ceil(100.4) = 101 s, then jittered, rounded up
  // and clamped to 1..3600.
  if (std::optional<Cooldown> again = active_cooldown(*c.service, now_unix())) {
    shown = *again;
    const double wait = std::max(std::ceil(again->until_unix - c.started), 1.0);
    const std::uint64_t delay =
        std::clamp<std::uint64_t>(ceil_secs(jitter_secs(wait)), 1, kCooldownDelayMaxSecs);
    schedule_continuation(c.identity, delay, NextChild::Continuation, c.claim.lifecycle);
  }
  // Nothing was sent, so the duration is 0 and the tick shows no loops and not stable.
  Json record =
      build_sync_log_record(c.started, 0, c.identity, "progress", Json{{"cooldown", cooldown_json(shown)}});
  record["tick"] = tick_json(c.command, 0, false);
  append_sync_event(record);
}

// The next child after a finished run, as the stored record now reads.
void schedule_next(const Child& c, const Run& run, std::optional<std::uint64_t> more) {
  // Pending work schedules a continuation; without it, an unpublished session gets a fresh
  // background child after 30 s, and a published one nothing.
  if (run.word == "progress" || run.word == "synced") {
    if (more) return schedule_continuation(c.identity, more, NextChild::Continuation, c.claim.lifecycle);
    if (!run.published)
      return schedule_continuation(c.identity, kNotCurrentRetrySecs, NextChild::Background,
                                   c.claim.lifecycle);
    return;
  }
  // An error outcome is retried only after a real failure and while the transcript still exists,
  // with a backoff from the stored retry count.
  const bool failed = run.error || (run.last_outcome && has_errors(*run.last_outcome));
  if (run.word == "error" && failed && stat_transcript(c.identity.session_file)) {
    const TriggerState state = peek_trigger_state(c.identity.client, c.identity.session_id);
    schedule_continuation(c.identity, retry_backoff_secs(state.retry_count), NextChild::Continuation,
                          c.claim.lifecycle);
  }
}

void finish(const Child& c, Run& run) {
  if (run.error) {
    const ErrorKind kind = run.error->kind;
    // Denied and NotLoggedIn count as blocked; every other error as error.
    run.word = kind == ErrorKind::Denied || kind == ErrorKind::NotLoggedIn ? "blocked" : "error";
    run.channels = message_of(run.error->text());
    run.published = false;
  }
  std::optional<UniqueFd> admission;
  if (auto entered = enter_admission_in(korvel_home())) admission = std::move(*entered);
  // Admission or the claim's binding is lost: nothing is recorded, drained or scheduled.
  if (!admitted_now(admission, c.claim.lifecycle)) return;

  std::optional<std::uint64_t> more;
  if (run.last_outcome)
    more = continuation_delay_secs(*run.last_outcome, *c.service, now_unix(), jitter_factor());
  // The last tick saw obligation faults but no channel errors, so the word becomes
  // "error_retained".
  if (run.word == "error" && !run.error && run.last_outcome && !has_errors(*run.last_outcome) &&
      has_obligation_faults(*run.last_outcome))
    run.word = "error_retained";

  // No tick leaves owed work as it was; otherwise it is set when a continuation delay remains and
  // cleared when none does. no_channels always clears it.
  OwedWork owed = run.ticks == 0 ? OwedWork::Keep : more ? OwedWork::Set : OwedWork::Clear;
  if (run.word == "no_channels") owed = OwedWork::Clear;
  auto recorded = record_background_outcome(c.ids.client, c.ids.session_id,
                                            BackgroundOutcome{.word = run.word,
                                                              .started_at = c.started,
                                                              .now = now_unix(),
                                                              .run_started_at = run.iteration_start,
                                                              .published = run.published,
                                                              .claim = c.claim.lifecycle,
                                                              .owed = owed});
  // Without a stored outcome, no events, drain or next child follow.
  if (!recorded) return;

  const TickRun tick_run{.outcome = run.word,
                         .error = run.error ? &*run.error : nullptr,
                         .started_at = c.started,
                         .cooldown_secs = cooldown_remaining_secs(*c.service, now_unix())};
  // Per-channel events when a tick produced reports; otherwise one event over the joined channels,
  // except for no_channels.
  if (run.last_outcome)
    emit_sync_tick_events(c.identity, run.last_outcome->reports, tick_run);
  else if (run.word != "no_channels")
    record_sync_tick_event(c.identity, joined_channel_ids(c.identity), tick_run, run.health_recorded,
                           c.claim.lifecycle);
  // Admission is released for the outbox drain and entered again afterwards, with the binding
  // checked anew.
  admission.reset();

  if (auto client = new_api_client(SignIn::Required, c.service))
    (void)drain_outbox_admitted(*client, c.claim.lifecycle);

  if (auto entered = enter_admission_in(korvel_home())) admission = std::move(*entered);
  if (!admitted_now(admission, c.claim.lifecycle)) return;
  schedule_next(c, run, more);

  // Duration is measured from the child's start, after its delay, to the moment the record is
  // built.
  Json record = build_sync_log_record(c.started, one_decimal(now_unix() - c.started), c.identity, run.word,
                                      std::move(run.channels));
  record["tick"] = tick_json(c.command, run.ticks, run.published);
  append_sync_event(record);
}

}  // namespace

void schedule_continuation(const SessionIdentity& identity, std::optional<std::uint64_t> delay_secs,
                           NextChild next, const std::optional<WorkClaim>& claim) {
  // An empty delay means no next child is wanted.
  if (!delay_secs) return;
  std::string executable = current_exe_string();
  if (executable.empty()) return;
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  std::optional<std::string> lifecycle;
  // A given claim must still be bound and supplies the lifecycle id; without one, the current
  // lifecycle id, if any, is used.
  if (claim) {
    if (!check_lifecycle_binding(claim->lifecycle_id)) return;
    lifecycle = claim->lifecycle_id;
  } else if (auto id = current_lifecycle_id()) {
    lifecycle = id->id;
  }
  (void)start_delayed_child(identity, DelayedChild{.executable = std::move(executable),
                                                   .delay_secs = *delay_secs,
                                                   .continuation = next == NextChild::Continuation,
                                                   .now = now_unix(),
                                                   .lifecycle = std::move(lifecycle)});
}

// The keys are written in sorted order; the callers add "tick" afterwards.
Json build_sync_log_record(double started_unix, double duration_secs, const SessionIdentity& identity,
                           std::string_view word, Json channels) {
  return Json{{"channels", std::move(channels)},
              {"client", identity.client},
              {"duration_secs", duration_secs},
              {"outcome", word},
              {"trigger", "hook"},
              {"ts", started_unix},
              {"vendor_session_id", identity.session_id}};
}

void run_background_sync(const cmd::Sync& command, const ChildClaim& child_claim,
                         const OptIdentity& opt_identity) {
  // Both sleeps come before the identity is even read.
  sleep_secs(command.delay);
  sleep_secs(kStartPauseSecs);
  auto identity = require_session_identity(opt_identity);
  if (!identity) return;
  auto ids = trigger_ids(identity->client, identity->session_id);
  if (!ids) return;
  const std::optional<WorkClaim>& claim = child_claim.lifecycle;
  // A claim that is no longer bound ends the child silently.
  if (claim && !check_lifecycle_binding(claim->lifecycle_id)) return;

  const double started = now_unix();
  Child c{command, *identity, *ids, child_claim, new_service_state(claim), started};
  // During a cooldown no attempt is made; cooldown_path records the run and may schedule the next
  // child.
  if (std::optional<Cooldown> cooldown = active_cooldown(*c.service, started))
    return cooldown_path(c, *cooldown);
  if (!mark_background_started(ids->client, ids->session_id, child_claim, started)) return;
  // A failed index is tried again by the next child; this one syncs anyway.
  run_admitted_step(claim, [] { (void)ensure_pending_index(); });

  Run run;
  // Any error is kept in the Run, and finish runs either way.
  if (Status attempted = attempt(c, run); !attempted) run.error = std::move(attempted.error());
  finish(c, run);
}

}  // namespace korvel
