/*
 * Tests the navigation map, a JSON value listing the channels one client session has joined. It is
 * built from the session's join records, each channel's mirrored channel.json manifest and the
 * health file beside it. plant_state_home writes a fixed set of joins, manifests and health so the
 * whole map can be compared with a golden file; the smaller tests write one manifest at a time to
 * pin down manifest fallbacks, deltas against the join baseline, channel and session order, the
 * session's start time and the refusal when no join is active. Each test declares a TempDir before
 * it writes anything.
 */
#include "facts/navigation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "foundation/health.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

constexpr double kNow = 1772323200.75;  // 2026-03-01T00:00:00Z

// The full path of a file in a channel's mirror directory, the form a manifest stores as a
// session's path.
std::string path_in(std::string_view channel, std::string_view file) {
  return (channel_mirror_dir(safe_id(channel)) / file).string();
}

// One manifest session entry with the owner derived as "u-" plus the id; a missing path is written
// as JSON null, which the order test uses for a session not yet complete.
Json session(std::string_view client, std::string_view id, std::string_view started, std::string_view last,
             std::uint64_t size, std::uint64_t records, std::optional<std::string> path) {
  Json e = {{"client", client},       {"vendor_session_id", id},  {"owner_user_id", "u-" + std::string(id)},
            {"started_at", started},  {"last_activity_at", last}, {"size_bytes", size},
            {"record_count", records}};
  e["path"] = path ? Json(*path) : Json(nullptr);
  return e;
}

void put_manifest(std::string_view channel, const Json& manifest) {
  put(channel_mirror_dir(safe_id(channel)) / "channel.json", manifest.dump(2));
}

// The channel_created_at given here is what the map shows when a manifest has no created_at.
JoinRecord joined(std::string name, std::string at = "2026-02-01T10:00:00Z") {
  return JoinRecord{.joined_at = std::move(at),
                    .channel_name = std::move(name),
                    .channel_created_at = "2026-01-05T09:00:00Z"};
}

// A state home with four joined channels of session codex/cur: alpha
// (synced, with a baseline and new activity since), beta (synced, baseline
// not complete yet, manifest texts missing), gamma (never synced, archived)
// and delta (left), plus a record under an id that is not a safe name.
SessionJoins plant_state_home() {
  SessionJoins joins{.client = "codex", .session_id = "cur"};

  JoinRecord alpha = joined("alpha-join-name");
  // The baseline names s1 as the latest session and totals of 2 sessions, 100 bytes and 10
  // records.
  alpha.head_at_join = HeadAtJoin{.captured_at = "2026-02-01T10:05:00Z",
                                  .latest_session = HeadSessionSnapshot{"s1", "2026-02-01T09:00:00Z", 100, 10,
                                                                        path_in("alpha", "s1.jsonl")},
                                  .channel_totals = {2, 100, 10}};
  alpha.baseline_complete = true;
  alpha.baseline_captured_at = "2026-02-01T10:05:00Z";
  joins.channels["alpha"] = alpha;

  JoinRecord beta = joined("beta-join-name", "2026-02-03T08:00:00Z");
  beta.backfilled = true;
  beta.head_at_join = HeadAtJoin{.captured_at = "X"};  // not shown: baseline incomplete
  beta.baseline_captured_at = "X";
  joins.channels["beta"] = beta;

  JoinRecord gamma = joined("gamma");
  gamma.archived = true;
  joins.channels["gamma"] = gamma;

  JoinRecord delta = joined("delta");
  delta.left_at = "2026-02-10T00:00:00Z";
  joins.channels["delta"] = delta;
  // Together with delta, which has left, this record is why the map for cur lists three channels,
  // not five.
  joins.channels["../evil"] = joined("evil");
  EXPECT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("cur"), joins));

  // The entries cover the current session, the baseline's latest session s1, a session that has
  // left, one still arriving with a null path, one whose path points into beta's directory, and a
  // bare string that is not a session object.
  Json alpha_sessions = {
      session("codex", "cur", "2026-02-01T09:30:00Z", "2026-02-20T12:00:00Z", 40, 4,
              path_in("alpha", "cur.jsonl")),
      session("claude-code", "s1", "2026-01-20T08:00:00Z", "2026-02-01T09:00:00Z", 60, 6,
              path_in("alpha", "s1.jsonl")),
      session("claude-code", "s2", "2026-01-21T08:00:00Z", "2026-02-10T09:00:00Z", 70, 7,
              path_in("alpha", "s2.jsonl")),
      session("codex", "s3", "2026-01-22T08:00:00Z", "2026-01-25T09:00:00Z", 30, 2,
              path_in("alpha", "s3.jsonl")),
      session("codex", "arriving", "2026-02-25T08:00:00Z", "2026-02-28T09:00:00Z", 999, 99, std::nullopt),
      session("codex", "escaping", "2026-02-25T08:00:00Z", "2026-02-27T09:00:00Z", 5, 5,
              path_in("beta", "x.jsonl")),
      "not a session",
  };
  alpha_sessions[1]["source_title"] = "Refactor the parser";
  alpha_sessions[1]["environment"] = {{"cwd", "/work/app"}, {"git_branch", "main"}};
  alpha_sessions[2]["left_at"] = "2026-02-11T00:00:00Z";
  put_manifest("alpha", {{"channel",
                          {{"name", "alpha"},
                           {"intent", "Parser work"},
                           {"created_at", "2026-01-02T00:00:00Z"},
                           {"state", "active"}}},
                         {"synced_at_unix", 1772150400},
                         {"extra", true},
                         {"sessions", alpha_sessions}});
  // The health record is stored as .health.json in alpha's mirror directory, encoded by
  // encode_channel_health.
  ChannelHealth health;
  health.last_attempt_unix = 1772150400;
  health.last_progress_unix = 1772150000;
  health.sessions_complete = 4;
  health.sessions_incomplete = 1;
  health.consecutive_failures = 1;
  health.same_cause_failures = 1;
  health.last_error = LastError{"network", "reset", 1772150400};
  put(channel_mirror_dir(safe_id("alpha")) / ".health.json", encode_channel_health(health));

  // An empty name and intent, an unknown state, a fractional sync time, and the current session
  // listed here too with no path.
  put_manifest(
      "beta",
      {{"channel", {{"name", ""}, {"intent", ""}, {"state", "frozen"}}},
       {"synced_at_unix", 86400.5},
       {"sessions",
        {session("claude-code", "b1", "2026-02-02T00:00:00Z", "2026-02-25T00:00:00Z", 10, 1,
                 path_in("beta", "b1.jsonl")),
         session("codex", "cur", "2026-02-03T07:00:00Z", "2026-02-03T07:00:00Z", 5, 1, std::nullopt)}}});
  return joins;
}

// The map as text with the scratch state home replaced by a fixed word.
std::string portable(const Json& map) {
  std::string text = json::dump_pretty(map) + "\n";
  const std::string home = korvel_home().string();
  // Every occurrence is replaced, so the golden text does not depend on where the scratch home
  // lives.
  for (std::size_t at; (at = text.find(home)) != std::string::npos;)
    text.replace(at, home.size(), "<state home>");
  return text;
}

TEST(NavigationMap, MatchesTheGoldenMap) {
  TempDir home;
  plant_state_home();
  // A failed read falls back to an empty join set.
  auto map =
      build_navigation_map("codex", "cur", read_session_joins("codex", "cur").value_or(SessionJoins{}), kNow);
  ASSERT_TRUE(map) << map.error().text();
  const std::string got = portable(*map);
  const std::string golden_path = std::string(KORVEL_TESTDATA_DIR) + "/navigation_map.golden.json";
  // With golden updating switched on, the file is rewritten from this run and the test skips
  // instead of comparing.
  if (testing::update_golden()) {
    std::ofstream(golden_path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << golden_path;
  }
  EXPECT_EQ(got, slurp(golden_path));
}

TEST(NavigationMap, WrittenStraightAsTheValuePrints) {
  TempDir home;
  plant_state_home();
  auto read =
      read_navigation_map("codex", "cur", read_session_joins("codex", "cur").value_or(SessionJoins{}), kNow);
  ASSERT_TRUE(read) << read.error().text();
  const Json value = navigation_map_value(*read);
  // Indent 2 must stream the same text as dump_pretty and -1 the same as dump_compact, with the
  // pieces given to the callback joined in order.
  for (int indent : {2, -1}) {
    std::string text;
    write_navigation_map(*read, indent, [&text](std::string_view piece) { text += piece; });
    EXPECT_EQ(text, indent < 0 ? json::dump_compact(value) : json::dump_pretty(value));
  }
}

TEST(NavigationMap, ForSessionReadsTheJoinFile) {
  TempDir home;
  plant_state_home();
  auto map = navigation_map_for_session("codex", "cur");
  ASSERT_TRUE(map);
  // Of the five records, delta has left and "../evil" is not a safe id, which leaves alpha, beta
  // and gamma.
  EXPECT_EQ((*map)["joined_channels"].size(), 3u);
  EXPECT_EQ((*map)["schema_version"], "1.2");
}

TEST(NavigationMap, RefusesWithoutAnActiveJoin) {
  TempDir home;
  const std::string base =
      "This session (codex cur) has not joined any Korvel channel on this machine. Join one with `korvel join <channel>` first.";
  // With no join file at all the refusal is a usage error with the base text.
  auto none = navigation_map_for_session("codex", "cur");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Usage);
  EXPECT_EQ(none.error().text(), base);

  // Both channels have left, and c2 is also gone, so nothing is active and the note about left
  // channels is added.
  SessionJoins joins{.client = "codex", .session_id = "cur"};
  joins.channels["c1"] = joined("one");
  joins.channels["c1"].left_at = "L";
  joins.channels["c2"] = joined("two");
  joins.channels["c2"].left_at = "L";
  joins.channels["c2"].gone = true;
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("cur"), joins));
  auto left = navigation_map_for_session("codex", "cur");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(), base + " (Channels this session left are not listed.)");
}

// Writes c1's manifest, joins only c1, and returns that channel's entry, or a null Json when the
// build fails.
Json one_channel_map(const JoinRecord& record, const Json& manifest) {
  put_manifest("c1", manifest);
  SessionJoins joins{.client = "codex", .session_id = "cur"};
  joins.channels["c1"] = record;
  auto map = build_navigation_map("codex", "cur", joins, kNow);
  EXPECT_TRUE(map);
  return map ? (*map)["joined_channels"][0] : Json();
}

TEST(NavigationMap, DeltasAgainstTheBaseline) {
  TempDir home;
  JoinRecord record = joined("c1");
  record.baseline_complete = true;
  record.baseline_captured_at = "B";
  // Baseline totals: 2 sessions, 100 bytes, 10 records.
  record.head_at_join = HeadAtJoin{.captured_at = "B", .channel_totals = {2, 100, 10}};
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> others;  // size, records
    const char* expected;
  } cases[] = {
      {{{50, 5}, {50, 5}, {60, 5}},
       R"({"has_new_activity":true,"latest_activity_at":"2026-02-03T00:00:00Z","record_count_delta":5,)"
       R"("session_count_delta":1,"size_bytes_delta":60})"},
      {{{50, 5}, {50, 5}},
       R"({"has_new_activity":false,"latest_activity_at":null,"record_count_delta":0,)"
       R"("session_count_delta":0,"size_bytes_delta":0})"},
      {{{100, 10}},
       R"({"has_new_activity":true,"latest_activity_at":"2026-02-01T00:00:00Z","record_count_delta":0,)"
       R"("session_count_delta":0,"size_bytes_delta":0})"},
  };
  // Others of 50, 50 and 60 bytes with 5 records each sum to 160 and 15 over 3 sessions, giving
  // deltas of 60, 5 and 1. Two others of 50 and 5 match the baseline and show no activity, with a
  // null latest time. One other of 100 and 10 has a size and record delta of 0 and a session delta
  // of 0, not -1, yet still reports new activity.
  for (const Case& c : cases) {
    Json sessions = Json::array();
    for (std::size_t i = 0; i < c.others.size(); ++i)
      sessions.push_back(session("codex", "o" + std::to_string(i), "2026-01-01T00:00:00Z",
                                 "2026-02-0" + std::to_string(i + 1) + "T00:00:00Z", c.others[i].first,
                                 c.others[i].second, path_in("c1", "o" + std::to_string(i))));
    // The current session's own growth counts in totals, never in deltas.
    sessions.push_back(session("codex", "cur", "2026-01-01T00:00:00Z", "2026-02-09T00:00:00Z", 500, 50,
                               path_in("c1", "cur")));
    Json channel = one_channel_map(record, {{"sessions", sessions}});
    EXPECT_EQ(json::dump_compact(channel["new_since_join"]), c.expected);
    EXPECT_EQ(channel["last_activity_at"], "2026-02-09T00:00:00Z");
    // The total counts every listed session, the current one included.
    EXPECT_EQ(channel["totals"]["session_count"], c.others.size() + 1);
  }
}

TEST(NavigationMap, IncompleteBaselineShowsNulls) {
  TempDir home;
  JoinRecord record = joined("c1");
  record.baseline_captured_at = "B";
  record.head_at_join = HeadAtJoin{.captured_at = "B"};
  // Without baseline_complete, the captured time, the head and the deltas are all null even though
  // the record sets the first two.
  Json channel = one_channel_map(record, Json::object());
  EXPECT_FALSE(channel["baseline_complete"].get<bool>());
  EXPECT_TRUE(channel["baseline_captured_at"].is_null());
  EXPECT_TRUE(channel["head_at_join"].is_null());
  EXPECT_TRUE(channel["new_since_join"].is_null());
}

TEST(NavigationMap, ManifestFallbacks) {
  TempDir home;
  struct Case {
    const char* manifest;
    const char* key;
    Json expected;
  } cases[] = {
      {R"({"synced_at_unix":0})", "last_sync_at", nullptr},
      {R"({"synced_at_unix":-5})", "last_sync_at", nullptr},
      {R"({"synced_at_unix":"86400"})", "last_sync_at", nullptr},
      {R"({"synced_at_unix":86400.5})", "last_sync_at", "1970-01-02T00:00:00Z"},
      {R"({"channel":{"name":""}})", "name", "c1"},
      {R"({"channel":{"name":"real"}})", "name", "real"},
      {R"({"channel":{"intent":""}})", "intent", nullptr},
      {R"({"channel":{"created_at":null}})", "created_at", "2026-01-05T09:00:00Z"},
      {R"({"channel":{"state":"deleting"}})", "state", "deleting"},
      {R"({"channel":"alpha"})", "name", "c1"},
      {R"([1,2])", "name", "c1"},
      {R"({"sessions":{"a":1}})", "sessions", Json::array()},
      {"not json", "totals", Json::parse(R"({"record_count":0,"session_count":0,"size_bytes":0})")},
  };
  // synced_at_unix must be a positive number: zero, negative or a string gives null, and 86400.5
  // prints as one whole day past the epoch. An empty name falls back to the channel id and an
  // empty intent to null, a null created_at to the join record's value, and an unknown state
  // passes through. A channel or manifest that is not an object falls back to the id, non-array
  // sessions to an empty list, and an unparseable manifest to zero totals.
  for (const Case& c : cases) {
    put(channel_mirror_dir(safe_id("c1")) / "channel.json", c.manifest);
    SessionJoins joins{.client = "codex", .session_id = "cur"};
    joins.channels["c1"] = joined("c1");
    auto map = build_navigation_map("codex", "cur", joins, kNow);
    ASSERT_TRUE(map);
    EXPECT_EQ((*map)["joined_channels"][0][c.key], c.expected) << c.manifest;
  }
}

TEST(NavigationMap, ChannelAndSessionOrder) {
  TempDir home;
  auto with_latest = [](std::string_view channel, std::vector<std::pair<std::string, bool>> sessions) {
    Json list = Json::array();
    int n = 0;
    for (const auto& [last, complete] : sessions) {
      std::string id = std::string(channel) + "-" + std::to_string(n++);
      list.push_back(session("codex", id, "2026-01-01T00:00:00Z", last, 1, 1,
                             complete ? std::optional(path_in(channel, id)) : std::nullopt));
    }
    put_manifest(channel, {{"sessions", list}});
  };
  // a-arriving's only session is the newest but has no path; e-never gets no manifest at all.
  with_latest("a-arriving", {{"2026-03-01T00:00:00Z", false}});
  with_latest("b-tie", {{"2026-02-01T00:00:00Z", true}});
  with_latest("c-newest", {{"2026-01-01T00:00:00Z", true}, {"2026-02-05T00:00:00Z", true}});
  with_latest(
      "d-tie",
      {{"2026-01-09T00:00:00Z", true}, {"2026-02-01T00:00:00Z", true}, {"2026-01-09T00:00:00Z", true}});
  SessionJoins joins{.client = "codex", .session_id = "cur"};
  for (const char* id : {"d-tie", "c-newest", "b-tie", "a-arriving", "e-never"})
    joins.channels[id] = joined(id);
  auto map = build_navigation_map("codex", "cur", joins, kNow);
  ASSERT_TRUE(map);
  std::vector<std::string> order;
  for (const Json& c : (*map)["joined_channels"]) order.push_back(c["id"]);
  // Channels sort by their latest complete session's activity, newest first, with equal times
  // ordered by id (b-tie before d-tie); a channel whose only session has no path comes after them,
  // and one with no manifest comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"c-newest", "b-tie", "d-tie", "a-arriving", "e-never"}));

  std::vector<std::string> sessions;
  for (const Json& s : (*map)["joined_channels"][2]["sessions"]) sessions.push_back(s["id"]);
  // Sessions sort by last activity, newest first; the two with equal times keep d-tie-0 ahead of
  // d-tie-2.
  EXPECT_EQ(sessions, (std::vector<std::string>{"d-tie-1", "d-tie-0", "d-tie-2"}));
  // The session without a path is left out of the channel's last activity time, so a-arriving has
  // none.
  EXPECT_TRUE((*map)["joined_channels"][3]["last_activity_at"].is_null());
}

TEST(NavigationMap, StartedAtComesFromTheGreatestChannelIdListingTheSession) {
  TempDir home;
  put_manifest("c1",
               {{"sessions", {session("codex", "cur", "2026-01-01T00:00:00Z", "Z", 1, 1, std::nullopt)}}});
  put_manifest("c2",
               {{"sessions", {session("codex", "cur", "2026-01-02T00:00:00Z", "A", 1, 1, std::nullopt)}}});
  put_manifest(
      "c3", {{"sessions", {session("claude-code", "cur", "2026-01-03T00:00:00Z", "A", 1, 1, std::nullopt)}}});
  SessionJoins joins{.client = "codex", .session_id = "cur"};
  // The current session is listed in all three channels, but c3 lists it under claude-code, not
  // codex, and the last activity values "Z" and "A" show the choice does not follow them.
  for (const char* id : {"c1", "c2", "c3"}) joins.channels[id] = joined(id);
  auto map = build_navigation_map("codex", "cur", joins, kNow);
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["current_session"]["started_at"], "2026-01-02T00:00:00Z");
  // generated_at is kNow formatted to whole seconds, dropping the .75.
  EXPECT_EQ((*map)["generated_at"], "2026-03-01T00:00:00Z");
}

}  // namespace
}  // namespace korvel
