/*
 * Derives a session's publication state from its hook-sync record (TriggerState) and the service
 * cooldown, all at one `now`. publication_word chooses the state word, and classify_trigger_state
 * says who is acting on owed work. next_attempt_at works out when pending work resumes without
 * help. publication_line and publication_json combine these into the status text and JSON. A
 * record is parked once its retry or reconcile counter reaches its limit, and it re-opens
 * kRestSecs later.
 */
#include "session/publication.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "session/background.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// How long after a parked session's last try the doorway's pass re-opens it.
constexpr double kRestSecs = 1800;
// A child started longer ago than this is not taken to be running any more.
constexpr double kRunningSecs = 1920;

constexpr std::string_view kPersonMustAct =
    "a person must act: log in, restore access, or resolve the permanent failure";
constexpr std::string_view kPersonRecovers =
    "a person: log in, restore access, or resolve the permanent failure";

// Parked by its counters until the re-open time.
bool resting(const TriggerState& t) {
  // Either counter at its park limit makes the record rest.
  return t.retry_count >= kRetryParkCount || t.reconcile_attempts >= kReconcileParkCount;
}

std::string age_text(double then, double now) { return format_age(then, now); }

// Who takes the owed work up, by class.
std::string_view owner_text(ActivityClass c) {
  // Owed falls through to the shared return below, together with any value not listed.
  switch (c) {
    case ActivityClass::Idle:
      return "a person: log in or restore access";
    case ActivityClass::Delayed:
    case ActivityClass::Claimed:
      return "a claimed background child";
    case ActivityClass::Running:
      return "a background sync that is running now";
    case ActivityClass::Owed:
      break;
  }
  return "the recovery sweeps of a running Korvel, the next hook event, or `korvel sync`";
}

// What a pending session's recovery waits for, by class.
std::string_view recovery_text(ActivityClass c) {
  // Idle here means the transcript went missing, so only this session's own hook or a manual sync
  // restarts it.
  if (c == ActivityClass::Idle)
    return "this session's own next hook event (its transcript was missing), or `korvel sync`";
  return owner_text(c);
}

Json number_or_null(double value, bool present) { return present ? Json(value) : Json(nullptr); }

}  // namespace

// Blocked needs both a pending record and a last outcome of "blocked"; a blocked outcome with
// pending_unix 0 reads "published".
std::string_view publication_word(const TriggerState& t, bool linked) {
  if (!linked) return "not_joined";
  if (t.pending_unix > 0) return t.last_outcome == "blocked" ? "blocked" : "pending";
  return "published";
}

ActivityClass classify_trigger_state(const TriggerState& t, double now) {
  // The checks run in order and the first match wins, so a child still waiting out its delay hides
  // every later state.
  if (now < t.delayed_until_unix) return ActivityClass::Delayed;
  const double since_spawn = now - t.last_spawn_unix;
  // Running needs a spawn after the last outcome (a negative outcome counts as 0), less than
  // kRunningSecs ago, with reconcile not parked. Spawn 1000 and outcome 900 give Running at now
  // 2000 (1000 < 1920) but not at now 3000.
  if (t.last_spawn_unix > std::max(t.outcome_unix, 0.0) && since_spawn >= 0 && since_spawn < kRunningSecs &&
      t.reconcile_attempts < kReconcileParkCount)
    return ActivityClass::Running;
  if (claim_is_live(t, now)) return ActivityClass::Claimed;
  if (trigger_is_pending(t)) return ActivityClass::Owed;
  // A parked record whose outcome is "missing" falls to Idle and waits for its own hook event.
  if (resting(t) && t.last_outcome != "missing") return ActivityClass::Owed;
  return ActivityClass::Idle;
}

std::optional<double> next_attempt_at(const PublicationInput& in) {
  if (in.word != "pending") return std::nullopt;
  const TriggerState& t = in.trigger;
  double reopen = 0;
  // A retry-parked record re-opens kRestSecs after its last outcome, e.g. outcome 5000 gives 6800.
  if (t.retry_count >= kRetryParkCount) reopen = std::max(t.outcome_unix + kRestSecs, 0.0);
  // A reconcile-parked record counts from the later of its last reconcile and spawn, and the later
  // of the two re-open times is kept.
  if (t.reconcile_attempts >= kReconcileParkCount)
    reopen = std::max(reopen, std::max(t.last_reconcile_unix, t.last_spawn_unix) + kRestSecs);
  std::optional<double> latest;
  // Only candidates after now count, and the latest wins. At now 1000 with delay 1200, re-open
  // 2500 and cooldown 900 the result is 2500; if none lie ahead it is nullopt.
  for (double candidate : {t.delayed_until_unix, reopen, in.cooldown ? in.cooldown->until_unix : 0.0})
    if (candidate > in.now) latest = std::max(latest.value_or(candidate), candidate);
  return latest;
}

std::optional<RegularFileStat> stat_transcript(const std::filesystem::path& path) {
  // Symlinks are followed, and a negative mtime is treated like no file.
  auto st = regular_file_stat(path, Follow::Yes);
  if (!st || st->mtime < 0) return std::nullopt;
  return st;
}

std::optional<Cooldown> cooldown_in_force(const std::optional<Cooldown>& cooldown, double now) {
  if (cooldown && cooldown->until_unix > now) return cooldown;
  return std::nullopt;
}

std::string publication_line(const PublicationInput& in) {
  const TriggerState& t = in.trigger;
  if (in.word == "published")
    return "  publication: up to date (last published " +
           format_age(t.published_unix > 0 ? std::optional(t.published_unix) : std::nullopt, in.now) + ")";
  if (in.word == "blocked")
    return "  publication: BLOCKED (last outcome: " + display_text(t.last_outcome) +
           ", failed attempts: " + std::to_string(t.retry_count) +
           "); log in or restore access — the next turn retries";
  // "not_joined" and any other word give an empty line.
  if (in.word != "pending") return "";

  std::string next;
  const ActivityClass c = classify_trigger_state(t, in.now);
  // A timed resume takes precedence over running or claimed children; the wait is rounded up to
  // whole seconds.
  if (auto at = next_attempt_at(in))
    next = "; next attempt in " + std::to_string(ceil_secs(*at - in.now)) + "s, on its own";
  else if (c == ActivityClass::Running)
    next = "; a background sync is running, started " + age_text(t.last_spawn_unix, in.now) +
           "; it publishes once the transcript is stable";
  else if (c == ActivityClass::Claimed)
    next = "; a claimed background sync is starting";
  else
    next = "; next attempt at the next hook event or `korvel sync`";
  // The cooldown appears only while it is in force.
  std::string cooldown;
  if (auto in_force = cooldown_in_force(in.cooldown, in.now))
    cooldown = "; service cooldown (" + display_text(in_force->source) + ") until " +
               format_utc(in_force->until_unix);
  return "  publication: pending since " + age_text(t.pending_unix, in.now) +
         " (last outcome: " + (t.last_outcome.empty() ? std::string("none") : display_text(t.last_outcome)) +
         ", retries " + std::to_string(t.retry_count) + (resting(t) ? "; resting between rounds" : "") +
         next + cooldown + ")";
}

Json publication_json(const PublicationInput& in, const std::filesystem::path& transcript_path) {
  const TriggerState& t = in.trigger;
  const ActivityClass c = classify_trigger_state(t, in.now);
  const bool blocked = in.word == "blocked";
  // Owed channel work is read from work_owed_unix alone, whatever the state word.
  const bool owed = t.work_owed_unix > 0;

  Json channel_work = Json::object();
  channel_work["owed"] = owed;
  if (owed) {
    channel_work["owner"] = owner_text(c);
    channel_work["since_unix"] = t.work_owed_unix;
  }
  std::string_view recovery = in.word == "pending" ? recovery_text(c)
                              : blocked            ? kPersonRecovers
                                                   : "nothing owed";
  auto next = next_attempt_at(in);
  auto cooldown = cooldown_in_force(in.cooldown, in.now);
  auto transcript = stat_transcript(transcript_path);

  Json out = Json::object();
  out["attention"] = blocked ? Json(kPersonMustAct) : Json(nullptr);
  // The backlog age is truncated to whole seconds and is null when nothing is pending.
  out["backlog_age_secs"] = t.pending_unix > 0 ? Json(trunc_secs(in.now - t.pending_unix)) : Json(nullptr);
  out["channel_work"] = std::move(channel_work);
  out["cooldown"] = cooldown ? cooldown_json(*cooldown) : Json(nullptr);
  out["delayed_child_due_unix"] = number_or_null(t.delayed_until_unix, t.delayed_until_unix > 0);
  out["last_outcome"] = t.last_outcome;
  out["next_attempt_unix"] = number_or_null(next.value_or(0), next.has_value());
  out["pending_since_unix"] = number_or_null(t.pending_unix, t.pending_unix > 0);
  out["published_unix"] = number_or_null(t.published_unix, t.published_unix > 0);
  out["recovery"] = recovery;
  out["resting"] = resting(t);
  // Pending or owed work resumes by itself unless the class is Idle, which needs a person or a
  // hook event.
  out["resumes_automatically"] = (in.word == "pending" || owed) && c != ActivityClass::Idle;
  out["retry_count"] = t.retry_count;
  out["state"] = in.word;
  out["transcript_bytes"] = transcript ? Json(transcript->size) : Json(nullptr);
  return out;
}

// The end time is given both as UTC text and as the raw number for scripts.
Json cooldown_json(const Cooldown& cooldown) {
  return Json{{"consecutive", cooldown.consecutive},
              {"since", format_utc(cooldown.since_unix)},
              {"source", cooldown.source},
              {"status", cooldown.status},
              {"until", format_utc(cooldown.until_unix)},
              {"until_unix", cooldown.until_unix}};
}

}  // namespace korvel
