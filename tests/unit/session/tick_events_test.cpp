/*
 * Unit tests for the builders that turn one sync run's per-channel reports into "sync_tick" event
 * objects, and for the writers that record those events. Each test builds reports with
 * tick_report, a run with tick_run and surroundings with tick_around, all tied to the fixed clock
 * kTickNow. It then checks the JSON list returned by sync_tick_events or failed_run_tick_events.
 * The last tests use a scratch state home: record_sync_tick_event writes channel health and
 * appends outbox lines, and run_admitted_step is checked against the lifecycle reset marker.
 */
#include "session/tick_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "backend/error_text.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "session/admitted_step.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

// The invoking session: its client and id fill every event's envelope, and its id is the one
// searched for among the reports' session rows.
const SessionIdentity kTickSession{"claude-code", "s-1", "/t/s-1.jsonl"};
// A fixed clock with a fractional part, so the event timestamp's milliseconds and the floor and
// round rules of the count fields can be checked.
constexpr double kTickNow = 1700000100.25;

// The health lookup captures the map by value, so it stays valid after the argument is gone. It
// answers nullopt for any channel not in the map, which is how a channel never observed is
// modelled.
TickSurroundings tick_around(std::map<std::string, ChannelHealth> health = {}) {
  return {.now = kTickNow,
          .state = "published",
          .reporter_id = "rep-1",
          .health = [health](const std::string& id) -> std::optional<ChannelHealth> {
            auto found = health.find(id);
            if (found == health.end()) return std::nullopt;
            return found->second;
          }};
}

ChannelSyncReport tick_report(const std::string& id) {
  ChannelSyncReport r;
  r.channel_id = id;
  return r;
}

// Health of a channel attempted and cleaned one second before now, which is inside a run started
// ten seconds earlier. sessions_incomplete is set above the 100000 cap so that capping shows up.
ChannelHealth tick_fresh_health() {
  ChannelHealth h;
  h.last_attempt_unix = kTickNow - 1;
  h.last_clean_unix = kTickNow - 1;
  h.consecutive_failures = 0;
  h.sessions_incomplete = 250000;
  h.parked = 4;
  return h;
}

// started_at is ten seconds before kTickNow, so every event built from this run reports
// duration_secs 10. The error pointer stays null unless a test passes one.
TickRun tick_run(std::string_view outcome = "synced", const CommandError* error = nullptr) {
  return {.outcome = outcome, .error = error, .started_at = kTickNow - 10, .cooldown_secs = std::nullopt};
}

// A report skipped as "deleting" gets no event, yet counts.channels still counts all three
// reports. Both remaining events therefore carry 3, and they keep the input order.
TEST(TickEvents, DeletingChannelsGetNoEventButCount) {
  std::vector<ChannelSyncReport> reports{tick_report("a"), tick_report("b"), tick_report("c")};
  reports[1].skipped = "deleting";
  auto events = sync_tick_events(kTickSession, reports, tick_run(), tick_around());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["channel_id"], "a");
  EXPECT_EQ(events[1]["channel_id"], "c");
  for (const Json& e : events) EXPECT_EQ(e["counts"]["channels"], 3);
}

TEST(TickEvents, EnvelopeAndQuietChannel) {
  auto events = sync_tick_events(kTickSession, {tick_report("a")}, tick_run(), tick_around());
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0];
  EXPECT_EQ(e["event"], "sync_tick");
  // The at field is kTickNow written as UTC with millisecond precision.
  EXPECT_EQ(e["at"], "2023-11-14T22:15:00.250Z");
  EXPECT_EQ(e["client"], "claude-code");
  EXPECT_EQ(e["vendor_session_id"], "s-1");
  // No session row matches kTickSession, so model falls back to "unknown" and client_version is
  // left out rather than written as null.
  EXPECT_EQ(e["model"], "unknown");
  EXPECT_FALSE(e.contains("client_version"));
  EXPECT_EQ(e["reporter_id"], "rep-1");
  EXPECT_EQ(e["outcome"], "synced");
  EXPECT_EQ(e["state"], "published");
  EXPECT_EQ(e["error_class"], "none");
  EXPECT_FALSE(e.contains("error_code"));
  EXPECT_EQ(e["transfer_errors"], Json::array());
  // With no backlog, no cooldown and no health entry, these counts read 0. size_bytes appears only
  // when a session row supplies it, and health_observed only when this run's health does.
  EXPECT_EQ(e["counts"]["duration_secs"], 10);
  EXPECT_EQ(e["counts"]["backlog_age_secs"], 0);
  EXPECT_EQ(e["counts"]["cooldown_secs"], 0);
  EXPECT_FALSE(e["counts"].contains("size_bytes"));
  EXPECT_FALSE(e["counts"].contains("health_observed"));
}

TEST(TickEvents, ChannelClassRules) {
  // A run-level error, when one is given, overrides every fault in the report, as the fourth case
  // shows.
  const CommandError not_logged_in = CommandError::not_logged_in("Not logged in. Run `korvel login` first.");
  ChannelSyncReport weird = tick_report("w");
  // The unknown class "Weird" maps to "other", and its code is dropped.
  weird.session_faults.push_back({"x", FaultRecord{"Weird", "x1", "m", 0}});
  ChannelSyncReport waiting = tick_report("o");
  waiting.obligation_faults.push_back({"y", FaultRecord{"network", "timeout", "m", 0}});
  ChannelSyncReport both = tick_report("b");
  both.session_faults.push_back({"x", FaultRecord{"denied", "http_403", "m", 0}});
  // When both kinds of fault are present, the session fault decides the class.
  both.obligation_faults.push_back({"y", FaultRecord{"network", "timeout", "m", 0}});
  // A refused answer whose message reads like a database code: the class
  // is the one the error was built with, not one read from its line.
  ChannelSyncReport refused = tick_report("r");
  // An error added from an HTTP status gives class http and the status as its code.
  add_error(refused, status_error(500, R"({"message":"x [code 23505]"})"), "download s");
  ChannelSyncReport unclassed = tick_report("u");
  // A bare error string carries no class, so it reads as "other" even though its text mentions a
  // status and a code.
  unclassed.errors = {"boom (HTTP 500) [code 23505]"};
  struct Case {
    ChannelSyncReport report;
    const CommandError* error;
    std::string cls;
    std::optional<std::string> code;
  } cases[] = {
      {weird, nullptr, "other", std::nullopt}, {waiting, nullptr, "network", "timeout"},
      {both, nullptr, "denied", "http_403"},   {weird, &not_logged_in, "not_logged_in", std::nullopt},
      {refused, nullptr, "http", "500"},       {unclassed, nullptr, "other", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case runs alone as an "error" run, so the single event's class comes only from that
    // case.
    auto events = sync_tick_events(kTickSession, {c.report}, tick_run("error", c.error), tick_around());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["error_class"], c.cls) << c.report.channel_id;
    if (c.code)
      EXPECT_EQ(events[0]["error_code"], *c.code) << c.report.channel_id;
    else
      EXPECT_FALSE(events[0].contains("error_code")) << c.report.channel_id;
  }
}

TEST(TickEvents, TransferErrorsAndCapsOnlyWhereMarked) {
  ChannelSyncReport r = tick_report("a");
  // There are 250000 identical upload faults. up_failed counts them only up to the 100000 cap, and
  // transfer_errors lists them once.
  for (int i = 0; i < 250000; ++i)
    r.session_faults.push_back({"s", FaultRecord{"local_io", "disk_full", "m", 0}});
  r.download_faults.push_back(FaultRecord{"Weird", "x1", "m", 0});
  r.uploaded.assign(150000, "u");
  // up_bytes is taken from client_bytes, not logical_bytes.
  r.upload_transfer = {.full = 1, .delta = 2, .logical_bytes = 9, .client_bytes = 500000};
  // Of the four remaining entries, two are flagged as uploads. The counts below split them into
  // one remaining and one deferred per direction.
  r.remaining = {{"u1", "budget", true}, {"u2", std::nullopt, true}, {"d1", "parked"}, {"d2", "slots"}};
  r.in_progress = {"u2"};
  r.parked_transfers = 7;
  auto events = sync_tick_events(kTickSession, {r}, tick_run(), tick_around());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["transfer_errors"],
            Json::parse(R"([{"direction":"upload","error_class":"local_io","error_code":"disk_full"},
                            {"direction":"download","error_class":"other"}])"));
  const Json& counts = events[0]["counts"];
  // uploaded (150000) is above the cap yet reported whole, because only the fields marked for
  // capping, such as up_failed, are clamped.
  EXPECT_EQ(counts["up_failed"], 100000);
  EXPECT_EQ(counts["down_failed"], 1);
  EXPECT_EQ(counts["uploaded"], 150000);
  EXPECT_EQ(counts["up_bytes"], 500000);
  EXPECT_EQ(counts["up_full"], 1);
  EXPECT_EQ(counts["up_delta"], 2);
  EXPECT_EQ(counts["progressed"], 150001);
  EXPECT_EQ(counts["remaining"], 4);
  EXPECT_EQ(counts["up_remaining"], 1);
  EXPECT_EQ(counts["up_deferred"], 1);
  EXPECT_EQ(counts["down_remaining"], 1);
  EXPECT_EQ(counts["down_deferred"], 1);
  EXPECT_EQ(counts["parked"], 7);
}

TEST(TickEvents, BacklogAgeAndCooldown) {
  struct Case {
    double oldest;
    std::optional<std::uint64_t> cooldown;
    std::uint64_t age, cooldown_secs;
  } cases[] = {
      {0, std::nullopt, 0, 0},
      {kTickNow - 99.9, 42, 99, 42},
      {kTickNow + 50, 250000, 0, 100000},
      {kTickNow - 2e8, std::nullopt, 100000000, 0},
  };
  // An oldest stamp of 0 means no backlog, so age is 0. A stamp 99.9 s old floors to 99, a future
  // stamp clamps to 0, and one 2e8 s old caps at 100000000. A nullopt cooldown reads 0, and 250000
  // caps at 100000.
  for (const Case& c : cases) {
    ChannelSyncReport r = tick_report("a");
    r.staged_oldest_unix = c.oldest;
    TickRun tick = tick_run();
    tick.cooldown_secs = c.cooldown;
    const Json counts = sync_tick_events(kTickSession, {r}, tick, tick_around())[0]["counts"];
    EXPECT_EQ(counts["backlog_age_secs"], c.age) << c.oldest;
    EXPECT_EQ(counts["cooldown_secs"], c.cooldown_secs) << c.oldest;
  }
}

// run_duration_secs rounds half up: 2.5 s gives 3 and 2.4999 gives 2. A negative span clamps to 0,
// and an overlong one saturates at the uint64 maximum instead of overflowing.
TEST(TickEvents, DurationRounding) {
  EXPECT_EQ(run_duration_secs(100, 102.5), 3u);
  EXPECT_EQ(run_duration_secs(100, 102.4999), 2u);
  EXPECT_EQ(run_duration_secs(100, 99), 0u);
  EXPECT_EQ(run_duration_secs(0, 1e30), std::numeric_limits<std::uint64_t>::max());
}

// A zero pending_unix reads "published" whatever the last outcome. When work is pending, a last
// outcome of "blocked" gives "blocked", and any other gives "pending".
TEST(TickEvents, PublicationStateWords) {
  struct Case {
    double pending;
    std::string last;
    std::string_view word;
  } cases[] = {
      {0, "blocked", "published"}, {0, "", "published"}, {5, "error", "pending"}, {5, "blocked", "blocked"}};
  for (const Case& c : cases) {
    TriggerState state;
    state.pending_unix = c.pending;
    state.last_outcome = c.last;
    EXPECT_EQ(publication_state_word(state), c.word) << c.pending << c.last;
  }
}

// Outcome words outside the event vocabulary become "error", and an unknown state word becomes
// "pending".
TEST(TickEvents, UnknownWordsAreNormalised) {
  for (std::string_view word : {"no_channels", "done"})
    EXPECT_EQ(sync_tick_events(kTickSession, {tick_report("a")}, tick_run(word), tick_around())[0]["outcome"],
              "error");
  TickSurroundings odd = tick_around();
  odd.state = "whatever";
  EXPECT_EQ(sync_tick_events(kTickSession, {tick_report("a")}, tick_run(), odd)[0]["state"], "pending");
}

// Reports are scanned in order, and the first session row whose id equals the invoking session's
// supplies model, client_version and the session counts for every event. That includes channel b's
// event, whose own s-1 row is ignored, while rows of other sessions are skipped.
TEST(TickEvents, FirstRowOfTheInvokingSessionServesEveryEvent) {
  ChannelSyncReport a = tick_report("a"), b = tick_report("b");
  SessionFacts facts;
  facts.size_bytes = 10;
  facts.record_count = 3;
  facts.compactions = 1;
  facts.human_korvel_mentions = 2;
  a.sessions.push_back({"other", {}, {ModelFamily::Gpt, std::nullopt}});
  a.sessions.push_back({"s-1", facts, {ModelFamily::ClaudeOpus, "2.0.14"}});
  b.sessions.push_back({"s-1", SessionFacts{}, {ModelFamily::Codex, std::nullopt}});
  for (const Json& e : sync_tick_events(kTickSession, {a, b}, tick_run(), tick_around())) {
    EXPECT_EQ(e["model"], "claude-opus");
    EXPECT_EQ(e["client_version"], "2.0.14");
    EXPECT_EQ(e["counts"]["size_bytes"], 10);
    EXPECT_EQ(e["counts"]["record_count"], 3);
    EXPECT_EQ(e["counts"]["compactions"], 1);
    // human_korvel_mentions is emitted under the key human_mentions.
    EXPECT_EQ(e["counts"]["human_mentions"], 2);
  }
}

// Health keys appear only for channels attempted in this run. None appear for a channel skipped
// for budget, a channel whose last attempt precedes started_at (kTickNow - 10), or a channel with
// no health entry.
TEST(TickEvents, HealthKeysOnlyForAttemptsOfThisRun) {
  ChannelHealth old = tick_fresh_health();
  old.last_attempt_unix = kTickNow - 11;
  ChannelHealth failing = tick_fresh_health();
  failing.last_clean_unix = 5;
  failing.consecutive_failures = 3;
  ChannelSyncReport budget = tick_report("fresh");
  budget.skipped = "budget";
  ChannelSyncReport stale = tick_report("old");
  stale.parked_transfers = 9;
  const auto events = sync_tick_events(
      kTickSession, {tick_report("fresh"), budget, stale, tick_report("failing")}, tick_run(),
      tick_around({{"fresh", tick_fresh_health()}, {"old", old}, {"failing", failing}}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["counts"]["health_observed"], 1);
  EXPECT_EQ(events[0]["counts"]["health_clean"], 1);
  // Fresh health reports 250000 incomplete sessions, capped to 100000. Its parked value of 4
  // replaces the report's parked_transfers.
  EXPECT_EQ(events[0]["counts"]["health_incomplete"], 100000);
  EXPECT_EQ(events[0]["counts"]["parked"], 4);
  EXPECT_FALSE(events[1]["counts"].contains("health_observed"));
  EXPECT_FALSE(events[2]["counts"].contains("health_observed"));
  // Without observed health, the report's own parked_transfers (9) is used.
  EXPECT_EQ(events[2]["counts"]["parked"], 9);
  // last_clean_unix 5 predates the run, so health_clean is 0, while the failure streak is reported
  // unchanged.
  EXPECT_EQ(events[3]["counts"]["health_clean"], 0);
  EXPECT_EQ(events[3]["counts"]["health_failures"], 3);
}

// An empty report list yields an empty event list, not a single event with zero counts.
TEST(TickEvents, NoReportsNoEvents) {
  EXPECT_TRUE(sync_tick_events(kTickSession, {}, tick_run(), tick_around()).empty());
}

// When a run fails before any channel report exists, one event is built per channel id. Its counts
// hold only channels and duration_secs, plus health keys for any channel the run observed.
TEST(FailedRunEvents, OneAChannelWithRunCountsOnly) {
  const CommandError denied = CommandError::denied("HTTP 403: no");
  const auto around_health = tick_around({{"a", tick_fresh_health()}});
  const auto quiet = failed_run_tick_events(kTickSession, {"a", "b"}, tick_run("busy"), around_health);
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_EQ(quiet[0]["counts"], Json::parse(R"({"channels":2,"duration_secs":10})"));
  EXPECT_EQ(quiet[0]["outcome"], "busy");
  EXPECT_EQ(quiet[0]["error_class"], "none");
  EXPECT_EQ(quiet[0]["transfer_errors"], Json::array());
  EXPECT_EQ(quiet[0]["model"], "unknown");

  const auto failed =
      failed_run_tick_events(kTickSession, {"a", "b"}, tick_run("blocked", &denied), around_health);
  EXPECT_EQ(failed[0]["error_class"], "denied");
  // Only channel a has a fresh health entry, so only its event is marked observed.
  EXPECT_EQ(failed[0]["counts"]["health_observed"], 1);
  EXPECT_FALSE(failed[1]["counts"].contains("health_observed"));
  EXPECT_TRUE(failed_run_tick_events(kTickSession, {}, tick_run(), tick_around()).empty());
}

// The writers against a state home: health first for channels the run did
// not record, then one line a channel in the outbox, keys in byte order.
TEST(FailedRunEvents, RecordsHealthThenAppends) {
  testing::TempDir home;
  const CommandError error = CommandError::api("HTTP 500: boom");
  const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222";
  // Channel b is passed as already recorded by the run, so health is written only for a, before
  // the events are appended.
  record_sync_tick_event(kTickSession, {a, b},
                         TickRun{.outcome = "error", .error = &error, .started_at = now_unix()}, {b},
                         std::nullopt);
  EXPECT_TRUE(read_channel_health(mirror_root() / a));
  EXPECT_FALSE(read_channel_health(mirror_root() / b));
  std::ifstream in(outbox_path());
  std::string line;
  std::vector<Json> events;
  while (std::getline(in, line)) {
    events.push_back(Json::parse(line));
    // A line equals its re-dumped parse only if it was written compactly with keys in sorted byte
    // order.
    EXPECT_EQ(line, events.back().dump());  // written with sorted keys
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["counts"]["health_observed"], 1);
  EXPECT_FALSE(events[1]["counts"].contains("health_observed"));
  EXPECT_EQ(events[0]["reporter_id"], events[1]["reporter_id"]);
  // Both events share one reporter id of 36 characters, the length of a hyphenated UUID.
  EXPECT_EQ(events[0]["reporter_id"].get<std::string>().size(), 36u);
}

// run_admitted_step runs its step only while the lifecycle directory holds no reset marker. Once
// reset.json appears, the second step is skipped.
TEST(AdmittedStep, RunsOnlyWhileAdmitted) {
  testing::TempDir home;
  int runs = 0;
  run_admitted_step(std::nullopt, [&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  testing::put(lifecycle_dir() / "reset.json", "{}");
  run_admitted_step(std::nullopt, [&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace korvel
