/*
 * Pins down how a trigger record becomes publication status: the state word, the activity class,
 * the one-line text and the JSON object. publication_word and classify_trigger_state are checked
 * on their own. pending_at then feeds the word, an optional cooldown and the fixed clock kNow into
 * a PublicationInput, which both publication_line and publication_json read. Expected lines and
 * JSON are spelled out in full, so any change to wording, rounding or members fails a test.
 */
#include "session/publication.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace korvel {
namespace {

constexpr double kNow = 1'800'000'000;

PublicationInput pending_at(TriggerState t, std::optional<Cooldown> cooldown = std::nullopt) {
  // A record with no pending time is made pending 60 s before kNow, which is why every line built
  // here reads "pending since 60s ago". The word is computed as for a joined session.
  if (t.pending_unix == 0) t.pending_unix = kNow - 60;
  return {t, publication_word(t, true), std::move(cooldown), kNow};
}

TEST(PublicationWord, FromTheRecord) {
  TriggerState t;
  // Without joining, the word is not_joined whatever the record holds, as the last check shows
  // again after blocked is set.
  EXPECT_EQ(publication_word(t, false), "not_joined");
  EXPECT_EQ(publication_word(t, true), "published");
  t.work_owed_unix = 5;
  // Owed channel work alone does not make the word pending; only the pending time does.
  EXPECT_EQ(publication_word(t, true), "published");
  t.pending_unix = 5;
  EXPECT_EQ(publication_word(t, true), "pending");
  t.last_outcome = "blocked";
  // A blocked outcome outranks the pending time.
  EXPECT_EQ(publication_word(t, true), "blocked");
  EXPECT_EQ(publication_word(t, false), "not_joined");
}

TEST(ActivityClass, FirstMatchingRule) {
  struct Case {
    const char* name;
    TriggerState t;
    ActivityClass want;
  } cases[] = {
      {"default", {}, ActivityClass::Idle},
      {"delayed", {.delayed_until_unix = kNow + 1}, ActivityClass::Delayed},
      {"running", {.last_spawn_unix = kNow - 10, .outcome_unix = kNow - 20}, ActivityClass::Running},
      {"spawned before its outcome",
       {.last_spawn_unix = kNow - 30, .outcome_unix = kNow - 20},
       ActivityClass::Idle},
      {"spawned 1920 s ago", {.last_spawn_unix = kNow - 1920}, ActivityClass::Idle},
      {"claimed", {.delayed_until_unix = kNow - 119}, ActivityClass::Claimed},
      {"claim expired", {.delayed_until_unix = kNow - 120}, ActivityClass::Idle},
      {"owed", {.pending_unix = kNow - 5}, ActivityClass::Owed},
      {"parked", {.pending_unix = kNow - 5, .retry_count = 4}, ActivityClass::Owed},
      {"parked, missing",
       {.last_outcome = "missing", .pending_unix = 1, .retry_count = 4},
       ActivityClass::Idle},
      {"blocked", {.last_outcome = "blocked", .pending_unix = 1}, ActivityClass::Idle},
  };
  // From the table: a spawn newer than the last outcome is running, but one older than the
  // outcome, or 1920 s old with no outcome, is idle. A claim stays claimed 119 s after its due
  // time and lapses at 120 s. Four retries still class as owed, while a missing or blocked outcome
  // classes as idle even when pending.
  for (const auto& c : cases) EXPECT_EQ(classify_trigger_state(c.t, kNow), c.want) << c.name;
}

TEST(PublicationLine, AgesRoundHalfAwayFromZero) {
  struct Case {
    double since;
    const char* age;
  } cases[] = {{89.5, "90s ago"}, {90, "2m ago"}, {5399, "90m ago"}, {5400, "2h ago"}};
  for (const auto& c : cases) {
    TriggerState t;
    // Ages show seconds under 90 s, minutes under 5400 s, then hours, each rounded half away from
    // zero. 89.5 s stays in seconds and shows 90s. 90 s is 1.5 min and shows 2m. 5399 s shows 90m.
    // 5400 s is 1.5 h and shows 2h.
    t.pending_unix = kNow - c.since;
    EXPECT_EQ(publication_line(pending_at(t)),
              std::string("  publication: pending since ") + c.age +
                  " (last outcome: none, retries 0; next attempt at the next hook event or `korvel sync`)");
  }
}

TEST(PublicationLine, ByWordAndClass) {
  // Spawned 10 s ago, after its outcome 20 s ago, so it classes as running.
  TriggerState running{.last_spawn_unix = kNow - 10, .last_outcome = "joined", .outcome_unix = kNow - 20};
  // The outcome was 100 s ago and the rest is 1800 s, leaving 1700 s, which the line shows as the
  // next attempt.
  TriggerState resting{.last_outcome = "error", .outcome_unix = kNow - 100, .retry_count = 4};
  TriggerState claimed{.delayed_until_unix = kNow - 5};
  TriggerState blocked{.last_outcome = "blocked", .pending_unix = kNow - 60, .retry_count = 2};
  // The escape byte in the outcome is printed as U+FFFD, and the characters after it pass through.
  TriggerState sneaky{.last_outcome = "err\x1b[2J", .pending_unix = kNow - 60};
  const Cooldown cooldown{.until_unix = kNow + 30, .source = "retry_after", .status = 429};
  struct Case {
    PublicationInput in;
    std::string line;
  } cases[] = {
      {{{}, "published", {}, kNow}, "  publication: up to date (last published never on this machine)"},
      {{{.published_unix = kNow - 120}, "published", {}, kNow},
       "  publication: up to date (last published 2m ago)"},
      {pending_at(running),
       "  publication: pending since 60s ago (last outcome: joined, retries 0; a background sync is running, started 10s ago; it publishes once the transcript is stable)"},
      {pending_at(resting),
       "  publication: pending since 60s ago (last outcome: error, retries 4; resting between rounds; next attempt in 1700s, on its own)"},
      {pending_at(claimed),
       "  publication: pending since 60s ago (last outcome: none, retries 0; a claimed background sync is starting)"},
      {pending_at({}, cooldown),
       "  publication: pending since 60s ago (last outcome: none, retries 0; next attempt in 30s, on its own; service cooldown (retry_after) until 2027-01-15T08:00:30Z)"},
      {{blocked, "blocked", {}, kNow},
       "  publication: BLOCKED (last outcome: blocked, failed attempts: 2); log in or restore access — the next turn retries"},
      {pending_at(sneaky),
       "  publication: pending since 60s ago (last outcome: err\uFFFD[2J, retries 0; next attempt at the next hook event or `korvel sync`)"},
      {{{}, "not_joined", {}, kNow}, ""},
  };
  // A published record with no publish time reads "never on this machine". A blocked record shows
  // its retry count as failed attempts. A cooldown adds its source and end after the 30 s wait.
  // not_joined gives an empty line.
  for (const auto& c : cases) EXPECT_EQ(publication_line(c.in), c.line);
}

TEST(PublicationJson, PendingRestingAndOwedWork) {
  testing::TempDir tmp;
  TriggerState t{
      .last_outcome = "error", .outcome_unix = kNow - 100, .retry_count = 4, .work_owed_unix = kNow - 7};
  // No file exists at the transcript path, so transcript_bytes is null. next_attempt_unix is the
  // outcome plus 1800 s: kNow - 100 + 1800 = 1800001700.
  Json j = publication_json(pending_at(t), tmp.path() / "missing.jsonl");
  EXPECT_EQ(j, Json::parse(R"({
    "attention": null, "backlog_age_secs": 60,
    "channel_work": {"owed": true, "owner": "the recovery sweeps of a running Korvel, the next hook event, or `korvel sync`",
                     "since_unix": 1799999993.0},
    "cooldown": null, "delayed_child_due_unix": null, "last_outcome": "error",
    "next_attempt_unix": 1800001700.0, "pending_since_unix": 1799999940.0, "published_unix": null,
    "recovery": "the recovery sweeps of a running Korvel, the next hook event, or `korvel sync`",
    "resting": true, "resumes_automatically": true, "retry_count": 4, "state": "pending",
    "transcript_bytes": null})"));
  // The time stays a float even though its value is whole.
  EXPECT_TRUE(j["next_attempt_unix"].is_number_float());
}

TEST(PublicationJson, BlockedPublishedAndMissingTranscript) {
  testing::TempDir tmp;
  const auto transcript = tmp.path() / "t.jsonl";
  // Five bytes are written, so transcript_bytes reads 5.
  std::ofstream(transcript) << "12345";
  TriggerState blocked{.last_outcome = "blocked", .pending_unix = kNow - 30};
  Json j = publication_json({blocked, "blocked", {}, kNow}, transcript);
  EXPECT_EQ(j["attention"], "a person must act: log in, restore access, or resolve the permanent failure");
  EXPECT_EQ(j["recovery"], "a person: log in, restore access, or resolve the permanent failure");
  EXPECT_EQ(j["backlog_age_secs"], 30);
  EXPECT_EQ(j["transcript_bytes"], 5);
  // A blocked record waits on a person, so there is no next attempt time.
  EXPECT_EQ(j["next_attempt_unix"], nullptr);

  TriggerState published{.work_owed_unix = kNow - 1};
  // Passing the directory as the transcript path gives null rather than a size.
  j = publication_json({published, "published", {}, kNow}, tmp.path());
  EXPECT_EQ(j["state"], "published");
  EXPECT_EQ(j["recovery"], "nothing owed");
  // Owed channel work is still reported even though the state is published and the recovery reads
  // nothing owed.
  EXPECT_EQ(j["channel_work"]["owed"], true);
  EXPECT_EQ(j["resumes_automatically"], true);
  EXPECT_EQ(j["transcript_bytes"], nullptr);  // a directory

  TriggerState missing{
      .last_outcome = "missing", .outcome_unix = kNow, .pending_unix = kNow - 9, .retry_count = 4};
  j = publication_json(pending_at(missing), transcript);
  // A missing transcript does not resume on its own; only this session's next hook event or a
  // manual sync retries it.
  EXPECT_EQ(j["resumes_automatically"], false);
  EXPECT_EQ(j["recovery"],
            "this session's own next hook event (its transcript was missing), or `korvel sync`");
}

TEST(CooldownJson, KeysAndTimes) {
  Cooldown c{.until_unix = 1700000030.5,
             .source = "backoff",
             .status = 503,
             .consecutive = 2,
             .since_unix = 1700000000};
  // Members come out in name order. until_unix keeps its half second, while the until text shows
  // whole seconds.
  EXPECT_EQ(json::dump_compact(cooldown_json(c)),
            R"({"consecutive":2,"since":"2023-11-14T22:13:20Z","source":"backoff","status":503,)"
            R"("until":"2023-11-14T22:13:50Z","until_unix":1700000030.5})");
  // At exactly until_unix the cooldown is over; half a second earlier it is still in force.
  EXPECT_EQ(cooldown_in_force(c, 1700000030.5), std::nullopt);
  EXPECT_TRUE(cooldown_in_force(c, 1700000030));
}

}  // namespace
}  // namespace korvel
