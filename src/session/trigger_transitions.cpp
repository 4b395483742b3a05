#include "session/trigger_transitions.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "session/trigger_state.hpp"

namespace korvel {
namespace {

// Two due times name the same claim when this close.
constexpr double kSameClaimSecs = 0.001;

bool same_claim(double stored, double due) { return stored > 0 && std::abs(stored - due) < kSameClaimSecs; }

// Locks, reads, lets change decide (true: write), writes and unlocks.
// Gives whether the record was written.
template <typename Change>
Result<bool> change_record(const SafeId& client, const SafeId& session_id,
                           const std::optional<WorkClaim>& claim, Change change) {
  std::filesystem::path dir = hook_sync_dir();
  auto lock = lock_trigger_state_bound(dir, client, session_id, claim);
  if (!lock) return std::unexpected(lock.error());
  TriggerState state = read_trigger_state(dir, client, session_id).value_or(TriggerState{});
  if (!change(state)) return false;
  if (auto written = write_trigger_state(dir, client, session_id, state); !written)
    return std::unexpected(written.error());
  return true;
}

Status as_status(Result<bool> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// The effect of an outcome word besides the common part.
void apply_outcome_word(TriggerState& s, const BackgroundOutcome& o) {
  auto note_published = [&] {
    if (!o.published) return;
    if (o.run_started_at >= s.pending_unix) s.pending_unix = 0;
    s.published_unix = o.now;
  };
  if (o.word == "synced" || o.word == "progress") {
    s.retry_count = 0;
    note_published();
  } else if (o.word == "error_retained") {
    note_published();
  } else if (o.word == "error" || o.word == "busy") {
    if (s.retry_count < UINT32_MAX) ++s.retry_count;
  } else if (o.word == "no_channels") {
    s.pending_unix = 0;
    s.retry_count = 0;
  }
}

}  // namespace

Status mark_background_started(const SafeId& client, const SafeId& session_id, const ChildClaim& claim,
                               double started_at) {
  return as_status(change_record(client, session_id, claim.lifecycle, [&](TriggerState& s) {
    s.last_spawn_unix = started_at;
    if (claim.slot_due && same_claim(s.delayed_until_unix, *claim.slot_due)) s.delayed_until_unix = 0;
    return true;
  }));
}

void record_membership_change(const SafeId& client, const SafeId& session_id, double now) {
  // The membership is changed already; a record left as it was only starts
  // the next child on its older schedule.
  (void)change_record(client, session_id, std::nullopt, [&](TriggerState& s) {
    TriggerState fresh;
    fresh.last_outcome = "joined";
    fresh.outcome_unix = now;
    fresh.pending_unix = s.pending_unix;
    fresh.transcript_path = std::move(s.transcript_path);
    // A child about to begin reads the links as they are then. A claim due
    // later (a continuation's backoff) would only hold the join's sync back,
    // and one whose child was never spawned would hold it back for good.
    const bool due_soon = s.delayed_until_unix <= now + kJoinChildDelaySecs;
    const bool spawned = s.last_spawn_unix > 0 &&
                         s.last_spawn_unix + kSameClaimSecs >= s.delayed_until_unix - kJoinChildDelaySecs;
    if (claim_is_live(s, now) && due_soon && spawned) {
      fresh.delayed_until_unix = s.delayed_until_unix;
      fresh.last_spawn_unix = s.last_spawn_unix;
    }
    s = std::move(fresh);
    return true;
  });
}

Result<std::optional<double>> claim_delayed_child(const SafeId& client, const SafeId& session_id,
                                                  std::uint64_t delay_secs, double now) {
  double due = now + static_cast<double>(delay_secs);
  auto claimed = change_record(client, session_id, std::nullopt, [&](TriggerState& s) {
    if (claim_is_live(s, now)) return false;
    s.delayed_until_unix = due;
    return true;
  });
  if (!claimed) return std::unexpected(claimed.error());
  return *claimed ? std::optional<double>(due) : std::nullopt;
}

Status record_delayed_spawn(const SafeId& client, const SafeId& session_id, double due, double spawned_at) {
  return as_status(change_record(client, session_id, std::nullopt, [&](TriggerState& s) {
    if (!same_claim(s.delayed_until_unix, due)) return false;
    s.last_spawn_unix = spawned_at;
    return true;
  }));
}

Status record_sync_obligation(const SafeId& client, const SafeId& session_id,
                              std::string_view transcript_path, double at) {
  return as_status(change_record(client, session_id, std::nullopt, [&](TriggerState& s) {
    s.pending_unix = at;
    s.transcript_path = std::string(transcript_path);
    s.reconcile_attempts = 0;
    return true;
  }));
}

Status release_child_claim(const SafeId& client, const SafeId& session_id, ClaimKind kind, double spawn_time,
                           double due_time) {
  return as_status(change_record(client, session_id, std::nullopt, [&](TriggerState& s) {
    if (kind == ClaimKind::Immediate && s.last_spawn_unix == spawn_time) {
      s.last_spawn_unix = 0;
      return true;
    }
    if (kind == ClaimKind::Delayed && same_claim(s.delayed_until_unix, due_time)) {
      s.delayed_until_unix = 0;
      return true;
    }
    return false;
  }));
}

Result<bool> record_background_outcome(const SafeId& client, const SafeId& session_id,
                                       const BackgroundOutcome& o) {
  return change_record(client, session_id, o.claim, [&](TriggerState& s) {
    if (o.owed == OwedWork::Clear)
      s.work_owed_unix = 0;
    else if (o.owed == OwedWork::Set && !(s.work_owed_unix > 0))
      s.work_owed_unix = o.now;
    // A join or leave recorded since this child started decides membership.
    if (o.word == "no_channels" && s.last_outcome == "joined" && s.outcome_unix >= o.started_at) return false;
    s.last_outcome = o.word;
    s.outcome_unix = o.now;
    s.reconcile_attempts = 0;
    apply_outcome_word(s, o);
    return true;
  });
}

}  // namespace korvel
