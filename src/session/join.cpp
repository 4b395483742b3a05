/*
 * Implements `korvel join`: the channel is linked on the server first, and only then is local
 * state written, so later local failures are reported rather than undone. After the link the join
 * record is written, the membership change recorded, and hand_off_first_sync records a sync
 * obligation, then claims and spawns a delayed background child. The resulting Handoff drives the
 * text or JSON report. The command fails when the obligation could not be recorded, else when the
 * join record could not be written, in both cases after the report is printed.
 */
#include "session/join.hpp"

#include "backend/api.hpp"
#include "backend/operations.hpp"
#include "facts/session_joins.hpp"
#include "foundation/health.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "foundation/output.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"
#include "session/background.hpp"
#include "session/target.hpp"
#include "session/trigger_transitions.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// The server's answer to korvel_join_channel, defaults filled in.
struct JoinAnswer {
  std::string session_id;
  std::string channel_id;
  std::string linked_at;
  bool rejoined = false;
};

JoinAnswer read_join_answer(const Json& answer, const std::string& found_channel_id) {
  // Missing fields read as empty or false, except channel_id, which falls back to the id of the
  // channel that was looked up.
  Json row = first_row(answer);
  return {json::get_string(row, "session_id"), json::get_string(row, "channel_id", found_channel_id),
          json::get_string(row, "linked_at"), json::get_bool(row, "rejoined")};
}

// Who starts the first sync, and how that went.
struct Handoff {
  bool recorded = false;                // the obligation is on record
  std::string child = "not_attempted";  // "claimed", "failed" or "not_attempted"
  std::string owner;                    // the "next attempt" text
  std::optional<std::string> error{};   // the handoff error
  std::string verdict;
};

// Nothing was recorded, so no child is tried and the report sends the user to `korvel sync`.
Handoff not_recorded(const CommandError& error) {
  return {
      false, "not_attempted", "nobody: the obligation could not be recorded", error.text(),
      "linked; sync NOT pending (the obligation could not be recorded on this machine; run `korvel sync`)"};
}

Handoff child_started(std::string outcome) {
  return {
      true, "claimed", std::move(outcome), std::nullopt,
      "linked; sync pending (the background sync is starting; `korvel status` shows its progress, `korvel sync` waits for it)"};
}

// recorded stays true because the obligation was written before any child was tried; only the
// child failed.
Handoff child_failed(std::string outcome) {
  return {
      true, "failed",
      "the next hook event of any session on this machine, a start of Korvel, or `korvel sync`",
      std::move(outcome),
      "linked; sync pending (the background sync could not start here; it resumes at the next hook event, a start of Korvel, or `korvel sync`)"};
}

// Records the obligation and starts the delayed child, under admission so
// that no reset begins in between.
Handoff hand_off_first_sync(const SessionIds& ids, const SessionIdentity& identity) {
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return not_recorded(admission.error());
  // A missing lifecycle id does not fail the hand-off; the child is then spawned without one.
  auto lifecycle = current_lifecycle_id();
  const double now = now_unix();
  const std::string session_file = identity.session_file.string();
  // The obligation is written before any child is claimed, so every failure after this point still
  // leaves the work on record as owed.
  if (auto owed = record_sync_obligation(ids.client, ids.session_id, session_file, now); !owed)
    return not_recorded(owed.error());

  auto executable = current_executable_path();
  if (!executable || executable->empty()) return child_failed("cannot locate the korvel executable");
  auto claim = claim_delayed_child(ids.client, ids.session_id, kJoinChildDelaySecs, now);
  if (!claim) return child_failed(claim.error().text());
  // Another live claim for the session counts as started; that claim's child is left to do the
  // sync.
  if (!*claim) return child_started("a background child already claimed for this session");
  const double due = **claim;
  BackgroundChild child{.executable = executable->string(),
                        .client = identity.client,
                        .session_id = identity.session_id,
                        .session_file = session_file,
                        .delay_secs = kJoinChildDelaySecs,
                        .claim_due = due,
                        .claimed_at = now};
  if (lifecycle) child.lifecycle = lifecycle->id;
  if (auto spawned = spawn_background_sync(child); !spawned) {
    (void)release_child_claim(ids.client, ids.session_id, ClaimKind::Delayed, now, due);  // best effort
    return child_failed("cannot spawn the background sync: " + spawned.error().text());
  }
  // Best effort: unrecorded, a second quick join starts a child of its own.
  (void)record_delayed_spawn(ids.client, ids.session_id, due, now);
  return child_started("a background child, claimed; it begins in a second");
}

// The found channel's health on this machine; an id unfit for a mirror
// path reads none.
ChannelHealth channel_health_of(std::string_view channel_id) {
  auto id = parse_channel_id(channel_id);
  if (!id) return {};
  return read_channel_health(channel_mirror_dir(*id)).value_or(ChannelHealth{});
}

}  // namespace

Status cmd_join(const cmd::Join& command, const OptIdentity& identity) {
  auto name = validate_channel_name(command.channel);
  if (!name) return std::unexpected(name.error());
  // Name, sign-in, session identity and target channel are all checked before the server call, so
  // a failure among them leaves nothing linked.
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return std::unexpected(client.error());
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());
  auto target = find_target_channel(*client, command.workspace, *name);
  if (!target) return std::unexpected(target.error());
  const ChannelRow& channel = target->channel;
  const std::string session_file = session->session_file.string();
  auto answered = call_rpc(*client, "korvel_join_channel",
                           Json{{"p_channel_id", channel.id},
                                {"p_client", session->client},
                                {"p_transcript_path", session_file},
                                {"p_vendor_session_id", session->session_id}});
  if (!answered) return std::unexpected(answered.error());
  const JoinAnswer answer = read_join_answer(*answered, channel.id);

  // From here on the server link exists: local failures are reported, never undone.
  const std::string joined_at = normalize_utc_timestamp(answer.linked_at).value_or(format_utc(now_unix()));
  const std::string created_at = normalize_utc_timestamp(channel.created_at).value_or("");
  auto ids = session_ids(session->client, session->session_id);
  Status join_recorded = [&]() -> Status {
    if (!ids) return std::unexpected(ids.error());
    // The channel id comes from the server's answer, so it is checked as a SafeId before it goes
    // into the join record.
    auto channel_id = SafeId::check("channel id", answer.channel_id);
    if (!channel_id) return std::unexpected(channel_id.error());
    auto written = update_session_joins(
        {ids->client, ids->session_id, *channel_id, channel.name, created_at, joined_at, false});
    if (!written) return std::unexpected(written.error());
    return {};
  }();
  if (!join_recorded)
    print_warning("joined, but the navigation join record could not be written: " +
                  display_text(join_recorded.error().text()));

  Handoff handoff;
  // Without valid ids no membership change is recorded and no hand-off is tried; the report shows
  // the ids error as not recorded.
  if (ids) {
    record_membership_change(ids->client, ids->session_id, now_unix());
    handoff = hand_off_first_sync(*ids, *session);
  } else {
    handoff = not_recorded(ids.error());
  }
  // Read for the answer's channel id, which can differ from the looked-up one when the server
  // returned its own.
  const ChannelHealth health = channel_health_of(answer.channel_id);

  std::string text = std::string(answer.rejoined ? "Rejoined" : "Joined") + " #" +
                     display_text(channel.name) + " in '" + display_text(target->workspace.name) +
                     "' (session " + session->session_id + ", " + session->client + ").\n  " +
                     handoff.verdict + "\n  next attempt: " + display_text(handoff.owner);
  if (handoff.error) text += "\n  handoff: " + display_text(*handoff.error);
  // The hand-off error appears twice in the JSON, under handoff.error and as handoff_error; both
  // are null when there is none.
  const Json error = handoff.error ? Json(*handoff.error) : Json(nullptr);
  // sessions_total is complete plus incomplete, so 3 and 2 report 5; sync is always null and
  // sync_deferred true, because the sync is left to the background child.
  print_json_or_text(command.json, text,
                     Json{{"channel", {{"id", answer.channel_id}, {"name", channel.name}}},
                          {"client", session->client},
                          {"handoff",
                           {{"child", handoff.child},
                            {"error", error},
                            {"owner", handoff.owner},
                            {"recorded", handoff.recorded}}},
                          {"handoff_error", error},
                          {"join_recorded", join_recorded.has_value()},
                          {"linked_at", answer.linked_at},
                          {"rejoined", answer.rejoined},
                          {"session_id", answer.session_id},
                          {"sessions_complete", health.sessions_complete},
                          {"sessions_total", health.sessions_complete + health.sessions_incomplete},
                          {"sync", nullptr},
                          {"sync_deferred", true},
                          {"sync_not_run", nullptr},
                          {"transcript_path", session_file},
                          {"vendor_session_id", session->session_id},
                          {"verdict", handoff.verdict},
                          {"workspace", {{"id", target->workspace.id}, {"name", target->workspace.name}}}});

  // A missing obligation is reported ahead of a missing join record, so when both fail only the
  // first reaches the exit status; the printed report and the earlier warning cover both.
  if (!handoff.recorded)
    return std::unexpected(
        CommandError::api("joined (the server link to #" + display_text(channel.name) +
                          " exists), but the sync obligation could not be recorded on this machine: " +
                          handoff.error.value_or("") + "; run `korvel sync` to synchronize."));
  if (!join_recorded)
    return std::unexpected(CommandError::api("joined (the server link to #" + display_text(channel.name) +
                                             " exists), but the local join record could not be written: " +
                                             join_recorded.error().text() + "; the next sync backfills it."));
  return {};
}

}  // namespace korvel
