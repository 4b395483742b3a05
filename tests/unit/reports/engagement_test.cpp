/*
 * Tests count_engagement, which reads a doorway log and an engagement log of JSON lines and groups
 * them into per-client, per-session counts, and engagement_text, which renders those counts as a
 * fixed-column table with a totals sentence. summary flattens each EngagementCounts into one
 * string so a whole result can be checked with a single EXPECT_EQ. The logs mix valid records with
 * wrong types, unknown events and non-object lines, so the expected strings pin down which records
 * count, which are skipped and how duplicates are resolved.
 */
#include "reports/engagement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::TempDir;

// client/session: opens, no-joins, mcp, cli | calls, mcp, cli | consults, unprompted, prompted | ordinals
std::string summary(const EngagementCounts& c) {
  // Groups are joined by " |", and event ordinals come last. A session with no events ends on a
  // bare " |", as in "codex/b: 1 3 3 1 | 0 0 0 | 0 0 0 |".
  std::string out = c.client + "/" + c.session_id + ":";
  for (auto n : {c.opens, c.opens_without_joins, c.opens_mcp, c.opens_cli}) out += " " + std::to_string(n);
  out += " |";
  for (auto n : {c.doorway_calls, c.doorway_calls_mcp, c.doorway_calls_cli}) out += " " + std::to_string(n);
  out += " |";
  for (auto n : {c.consultations, c.unprompted, c.prompted}) out += " " + std::to_string(n);
  out += " |";
  // Ordinals are listed in the order of c.events; the expected "2 5 9" for ab shows they come out
  // ascending, not in log order.
  for (const auto& e : c.events) out += " " + std::to_string(e["ordinal"].get<std::uint64_t>());
  return out;
}

TEST(CountEngagement, CountingRules) {
  TempDir dir;
  const auto doorway = dir.path() / "doorway.jsonl";
  const auto engagement = dir.path() / "engagement.jsonl";
  // In the expected codex/b row, only outcome exactly "map" counts as an open, so "MAP" and a
  // missing outcome count as no-joins. Only surface "cli" counts as cli, so a missing surface,
  // "slash" and an array all count as mcp. A bare open event lands in a session with an empty
  // client and id ("/"). The refresh line, the line with no event and the non-object "12" add
  // nothing.
  put(doorway, R"({"event":"open","client":"codex","session_id":"b","outcome":"map","surface":"cli"})"
               "\n"
               R"({"event":"open","client":"codex","session_id":"b"})"
               "\n"
               R"({"event":"open","client":"codex","session_id":"b","outcome":"no_joins","surface":"slash"})"
               "\n"
               R"({"event":"open","client":"codex","session_id":"b","outcome":"MAP","surface":["cli"]})"
               "\n"
               R"({"event":"open"})"
               "\n"
               R"({"event":"refresh","pid":7,"state":"idle","detail":"x"})"
               "\n"
               R"({"client":"codex","session_id":"z","outcome":"map"})"
               "\n"
               "12\n");
  // For ab, ordinal 5 with boolean prompted counts as prompted, while ordinal 2 with the string
  // "true" counts as unprompted. The second ordinal 9 is a duplicate and is dropped. For a, the
  // string ordinal "3" still yields a doorway call, listed as ordinal 0, and the 3.0 and -1
  // records add nothing. The skill kind for c records an event but no counts, and event "other"
  // makes no session at all.
  put(engagement,
      R"({"event":"korvel_action","client":"claude-code","session_id":"ab","ordinal":5,"kind":"mirror","prompted":true})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"ab","ordinal":2,"kind":"mirror","prompted":"true"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"ab","ordinal":9,"kind":"doorway","surface":"cli"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"ab","ordinal":9,"kind":"mirror","channel":"again"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"a","ordinal":"3","kind":"doorway"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"a","ordinal":3.0,"kind":"mirror"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"a","ordinal":-1,"kind":"mirror"})"
      "\n"
      R"({"event":"korvel_action","client":"claude-code","session_id":"c","ordinal":1,"kind":"skill"})"
      "\n"
      R"({"event":"other","client":"claude-code","session_id":"d","ordinal":1,"kind":"mirror"})"
      "\n");

  std::vector<std::string> got;
  for (const auto& c : count_engagement(doorway, engagement)) {
    // opens_served must equal opens plus opens_without_joins for every session, including the
    // anonymous one.
    EXPECT_EQ(c.opens_served, c.opens + c.opens_without_joins) << c.session_id;
    got.push_back(summary(c));
  }
  // Sessions come back sorted by client and then by session id, so the empty client sorts first
  // and "a" sorts before "ab".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/: 0 1 1 0 | 0 0 0 | 0 0 0 |",
                     "claude-code/a: 0 0 0 0 | 1 1 0 | 0 0 0 | 0",
                     "claude-code/ab: 0 0 0 0 | 1 0 1 | 2 1 1 | 2 5 9",
                     "claude-code/c: 0 0 0 0 | 0 0 0 | 0 0 0 | 1",
                     "codex/b: 1 3 3 1 | 0 0 0 | 0 0 0 |",
                 }));
}

// Two records share ordinal 1, and the first one wins. Its extra "ts" key is not copied. The
// ordinal-2 record lacks most fields and has a numeric tool, so it gets defaults: null at and
// surface, empty strings and false prompted.
TEST(CountEngagement, EventItemsCopyTheFirstRecord) {
  TempDir dir;
  const auto engagement = dir.path() / "engagement.jsonl";
  put(engagement,
      R"({"event":"korvel_action","client":"codex","session_id":"s","ordinal":1,"kind":"doorway","prompted":true,"at":7,"tool":"open","channel":"one","surface":"mcp","ts":1})"
      "\n"
      R"({"event":"korvel_action","client":"codex","session_id":"s","ordinal":1,"kind":"doorway","at":"later","channel":"two"})"
      "\n"
      R"({"event":"korvel_action","client":"codex","session_id":"s","ordinal":2,"tool":5})"
      "\n");
  // A doorway log path that does not exist is read as empty rather than as an error.
  auto sessions = count_engagement(dir.path() / "none.jsonl", engagement);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(
      sessions[0].events,
      (std::vector<Json>{
          Json::parse(
              R"({"at":7,"channel":"one","kind":"doorway","ordinal":1,"prompted":true,"surface":"mcp","tool":"open"})"),
          Json::parse(
              R"({"at":null,"channel":"","kind":"","ordinal":2,"prompted":false,"surface":null,"tool":""})"),
      }));
}

TEST(EngagementText, ColumnsAndTotals) {
  EngagementCounts a{.client = "claude-code",
                     .session_id = "s1",
                     .opens = 3,
                     .opens_without_joins = 1,
                     .opens_served = 4,
                     .opens_mcp = 3,
                     .opens_cli = 1,
                     .doorway_calls = 2,
                     .doorway_calls_mcp = 2,
                     .doorway_calls_cli = 0,
                     .consultations = 12,
                     .unprompted = 10,
                     .prompted = 2,
                     .events = {}};
  // The escape byte in the session id is printed as U+FFFD (bytes ef bf bd), so a
  // terminal-clearing sequence cannot reach the output. The 45-character id is not truncated.
  EngagementCounts b{.client = "codex", .session_id = std::string(41, 'x') + "\x1b[2J", .events = {}};
  // The chained assignment sets both counts to 1, giving b one prompted consultation.
  b.consultations = b.prompted = 1;
  const std::string text = engagement_text({a, b});
  const std::string header =
      "client       session                                  opens no-joins doorway-calls consults unprompted prompted";
  ASSERT_EQ(header.size(), 111u);
  // The totals add both rows: consultations 12+1=13, prompted 2+1=3, doorway calls 2 (all mcp),
  // and opens served 4, split as 3 mcp and 1 cli, with 3 maps and 1 no-joins.
  EXPECT_EQ(
      text,
      header +
          "\n"
          "claude-code  s1                                           3        1             2       12         10        2\n"
          "codex        " +
          std::string(41, 'x') +
          "\xef\xbf\xbd[2J     0        0             0        1          0        1\n"
          "2 session(s): 13 consultation(s) (mirror reads) — 10 unprompted, 3 prompted; 2 doorway call(s) in transcripts (2 mcp, 0 cli); 4 doorway open(s) served (3 mcp, 1 cli; 3 returned a map, 1 had no joins).");
  // An empty list gives one fixed sentence that names both log files instead of an empty table.
  EXPECT_EQ(
      engagement_text({}),
      "No doorway opens or Korvel actions recorded on this machine yet (logs: ~/.korvel/log/doorway.jsonl, ~/.korvel/log/engagement.jsonl).");
}

}  // namespace
}  // namespace korvel
