/*
 * Resumes owed background sync work between turns. run_hook_sync_pass re-opens parked trigger
 * records whose rest is over and then runs spawn_due_background_syncs. That step scans pending
 * markers, drops markers of records no longer owing work, marks owed sessions whose transcript is
 * gone "missing", and starts children for the least recently started of the rest. The scan reads
 * records without locks, so each helper re-reads its record under that record's lock before
 * changing it. The pass then works out when it should run next.
 */
#include "session/hook_sync_pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "backend/cooldown.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "session/background.hpp"
#include "session/trigger_lock.hpp"
#include "session/trigger_transitions.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr double kNextPassSecs = 60;
// Used when a step started its maximum, since more sessions may still be waiting.
constexpr double kFullStepNextSecs = 5;
// Added to a cooldown end or a re-open time so the next pass runs just after it, not on it.
constexpr double kMarginSecs = 1;

struct Candidate {
  TriggerIds ids;
  double last_spawn_unix = 0;
};

bool transcript_readable(const std::string& path) {
  // Only stat's success is checked: an existing path counts even if its content cannot be read.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<double> cooldown_end(double now) {
  std::optional<Cooldown> cooldown = read_cooldown();
  if (cooldown && cooldown->until_unix > now) return cooldown->until_unix;
  return std::nullopt;
}

bool floor_elapsed(const TriggerState& s, const DueSpawn& step) {
  // Example: last start 100, now 120, floor 30 gives 20 < 30, not elapsed; a session never started
  // (0) passes once now is at least 30.
  return !(step.now - s.last_spawn_unix < step.min_interval);
}

// A marker whose record no longer owes work: removed once the record, read
// again under its lock, still says so.
void drop_stale_marker(const fs::path& dir, const TriggerIds& ids) {
  // A non-blocking lock: a record busy elsewhere keeps its marker until a later scan.
  auto lock = try_lock_trigger_state(dir, ids.client, ids.session_id);
  if (!lock) return;
  if (trigger_is_pending(read_trigger_state(dir, ids.client, ids.session_id).value_or(TriggerState{})))
    return;
  std::error_code ignored;
  fs::remove(pending_marker_path(dir, ids.client, ids.session_id), ignored);
}

// True when the record was marked "missing".
bool mark_missing(const fs::path& dir, const TriggerIds& ids, double now) {
  auto lock = try_lock_trigger_state(dir, ids.client, ids.session_id);
  if (!lock) return false;
  TriggerState s = read_trigger_state(dir, ids.client, ids.session_id).value_or(TriggerState{});
  if (!trigger_is_pending(s) || transcript_readable(s.transcript_path)) return false;
  // A lapsed claim's delay is cleared on the missing record; a live claim is left as it is.
  if (!claim_is_live(s, now)) s.delayed_until_unix = 0;
  s.last_outcome = "missing";
  s.outcome_unix = now;
  return write_trigger_state(dir, ids.client, ids.session_id, s).has_value();
}

// Claims the candidate under its lock and starts its child; true when a
// child was started.
bool start_candidate(const fs::path& dir, const Candidate& c, const DueSpawn& step,
                     const std::optional<std::string>& lifecycle) {
  std::string transcript;
  {
    auto lock = lock_trigger_state(dir, c.ids.client, c.ids.session_id);
    if (!lock) return false;
    TriggerState s = read_trigger_state(dir, c.ids.client, c.ids.session_id).value_or(TriggerState{});
    // The scan's checks are repeated under the lock, since another process may have claimed or
    // started the session since the scan read it.
    if (!trigger_is_pending(s) || claim_is_live(s, step.now) || !floor_elapsed(s, step)) return false;
    s.last_spawn_unix = step.now;
    s.last_reconcile_unix = step.now;
    s.delayed_until_unix = 0;
    // Saturates instead of wrapping to zero, which would drop the count below kReconcileParkCount
    // and un-park the record.
    s.reconcile_attempts = s.reconcile_attempts == UINT32_MAX ? UINT32_MAX : s.reconcile_attempts + 1;
    // The claim is written before the spawn, and the spawn itself runs after the lock is released.
    if (!write_trigger_state(dir, c.ids.client, c.ids.session_id, s)) return false;
    transcript = s.transcript_path;
  }
  Status started = spawn_background_sync(BackgroundChild{.executable = step.executable,
                                                         .client = c.ids.client.str(),
                                                         .session_id = c.ids.session_id.str(),
                                                         .session_file = transcript,
                                                         .delay_secs = 0,
                                                         .continuation = step.as_continuation,
                                                         .claimed_at = step.now,
                                                         .lifecycle = lifecycle});
  if (started) return true;
  // Unreleased, the claim only holds back the next child for its interval.
  (void)release_child_claim(c.ids.client, c.ids.session_id, ClaimKind::Immediate, step.now, 0);
  return false;
}

// The re-open step of the pass for one record.
void reopen_if_rested(const fs::path& dir, const TriggerIds& ids, double now) {
  auto lock = lock_trigger_state(dir, ids.client, ids.session_id);
  if (!lock) return;
  TriggerState s = read_trigger_state(dir, ids.client, ids.session_id).value_or(TriggerState{});
  std::optional<double> at = reopen_time(s);
  // Nothing changes before the re-open time or while a claim is live; after that both counters and
  // the delay are reset.
  if (!at || *at > now || claim_is_live(s, now)) return;
  s.retry_count = 0;
  s.reconcile_attempts = 0;
  s.delayed_until_unix = 0;
  (void)write_trigger_state(dir, ids.client, ids.session_id, s);  // the next pass tries again
}

}  // namespace

std::optional<double> reopen_time(const TriggerState& s) {
  if (!(s.pending_unix > 0 || s.work_owed_unix > 0)) return std::nullopt;
  const bool retried_out = s.retry_count >= kRetryParkCount;
  const bool reconciled_out = s.reconcile_attempts >= kReconcileParkCount;
  if (!retried_out && !reconciled_out) return std::nullopt;
  double at = 0;
  // Example with kParkedRestSecs 1800: retried out with outcome 1000 gives 2800; if also
  // reconciled out with last reconcile 1500 and last spawn 1400, the later 3300 is taken.
  if (retried_out) at = std::max(at, s.outcome_unix + kParkedRestSecs);
  if (reconciled_out) at = std::max(at, std::max(s.last_reconcile_unix, s.last_spawn_unix) + kParkedRestSecs);
  return at;
}

std::size_t spawn_due_background_syncs(const DueSpawn& step) {
  if (cooldown_end(step.now)) return 0;

  const fs::path dir = hook_sync_dir();
  std::error_code ec;
  fs::directory_iterator it(pending_markers_dir(dir), ec);
  if (ec) return 0;

  std::vector<Candidate> candidates;
  std::size_t examined = 0, marked = 0;
  // examined counts every entry read, skipped ones included, so a step reads at most 64 names; an
  // iteration error ends the scan.
  for (; it != fs::directory_iterator() && examined < kDueSpawnScan; it.increment(ec), ++examined) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !utf8::valid(name)) continue;
    std::optional<TriggerSession> session = parse_trigger_file_name(name);
    if (!session || session == step.excluded) continue;
    std::optional<TriggerIds> ids = trigger_ids(session->client, session->session_id);
    if (!ids) continue;  // such a name never reaches a record path

    TriggerState s = read_trigger_state(dir, ids->client, ids->session_id).value_or(TriggerState{});
    if (!trigger_is_pending(s)) {
      drop_stale_marker(dir, *ids);
      continue;
    }
    if (claim_is_live(s, step.now) || !floor_elapsed(s, step)) continue;
    if (transcript_readable(s.transcript_path)) {
      candidates.push_back({*std::move(ids), s.last_spawn_unix});
      continue;
    }
    // Only successful marks count toward the limit of four; further missing sessions wait for a
    // later step.
    if (marked < kMissingMarksMax && mark_missing(dir, *ids, step.now)) ++marked;
  }

  // Stable sort, so sessions with equal last-start times keep directory order before the cut to
  // three.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.last_spawn_unix < b.last_spawn_unix;
  });
  if (candidates.size() > kDueSpawnMax) candidates.erase(candidates.begin() + kDueSpawnMax, candidates.end());
  if (candidates.empty()) return 0;
  // Read only for a child to carry: a step with nothing due opens nothing more.
  std::optional<std::string> lifecycle;
  if (auto id = current_lifecycle_id()) lifecycle = id->id;
  std::size_t started = 0;
  for (const Candidate& c : candidates)
    if (start_candidate(dir, c, step, lifecycle)) ++started;
  return started;
}

double run_hook_sync_pass(const std::string& executable, double now) {
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return now + kNextPassSecs;
  (void)current_lifecycle_id();  // minted here so children can carry it

  const fs::path dir = hook_sync_dir();
  // Runs before the due-spawn step, so records re-opened here are seen re-opened by that step in
  // the same pass.
  for (const TriggerSession& session : list_trigger_states(dir))
    if (auto ids = trigger_ids(session.client, session.session_id)) reopen_if_rested(dir, *ids, now);

  const std::size_t started = spawn_due_background_syncs(
      DueSpawn{.executable = executable, .excluded = std::nullopt, .as_continuation = true, .now = now});

  double next = now + kNextPassSecs;
  // Example with now 1000, each case alone: the default is 1060; a cooldown to 1030 gives 1031; a
  // record re-opening at 1010 gives 1011; a step that started three gives 1005.
  if (auto end = cooldown_end(now)) next = std::min(next, *end + kMarginSecs);
  for (const TriggerSession& session : list_trigger_states(dir)) {
    auto ids = trigger_ids(session.client, session.session_id);
    if (!ids) continue;
    std::optional<double> at =
        reopen_time(read_trigger_state(dir, ids->client, ids->session_id).value_or(TriggerState{}));
    if (at && *at > now) next = std::min(next, *at + kMarginSecs);
  }
  if (started >= kDueSpawnMax) next = std::min(next, now + kFullStepNextSecs);
  return next;
}

}  // namespace korvel
