/*
 * Tests `scan_engagement`, which turns one session's `TranscriptScan` into usage events. The
 * inputs are tool actions, turn summaries and absence claims, plus the served maps stored for that
 * session, and the events are action, open, episode and flag lines appended to the outbox. A
 * per-session scan cursor records which action keys, turns and doorway pairings have been
 * reported, and rescans use it so nothing is emitted twice. Maps that have produced an open event
 * are marked emitted in their file. The helpers below build actions, maps and turns around fixed
 * client, session and time values. Further tests cover the cursor's file format, the
 * environment-tuned windows, doorway-to-map pairing, path listing, labels, batched output with a
 * scan cut short, lock failure, and an end-to-end command-line open.
 */
#include "metrics/engagement_scan.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "build_settings.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "support/child.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"

namespace korvel::engagement_scan_test {
namespace {

using testing::safe_id;
using testing::ScopedEnv;
using testing::TempDir;

const SafeId kClient = safe_id("claude-code");
const SafeId kSession = safe_id("s-1");
constexpr double kNoon = 1767268800;  // 2026-01-01T12:00:00Z
// A mirror path. Mirror reads target it, and maps that list it store its SHA-256 hex.
const std::string kPath = "/h/.korvel/mirror/c1/codex-abc.jsonl";

// Action times are given as formatted UTC text, the form the scan parses back.
std::string at(double t) { return format_utc(t); }

// Defaults to record 1, turn 1 and no time. The position stays at its default, which the cursor
// shows as 0 in keys like {1, 0}.
ToolAction tool_action(std::string tool, ActionKind kind, std::optional<std::string> when = std::nullopt,
                       std::uint64_t record = 1, std::uint64_t turn = 1) {
  ToolAction a;
  a.tool = std::move(tool);
  a.kind = kind;
  a.at = std::move(when);
  a.record = record;
  a.turn = turn;
  return a;
}

// A Korvel MCP open call. Passing nullopt for the surface makes an action that can never pair with
// a map.
ToolAction doorway(std::uint64_t record, std::optional<std::string> when,
                   std::optional<std::string> surface = "mcp", std::uint64_t turn = 1) {
  ToolAction a = tool_action("mcp__korvel__open", ActionKind::Doorway, std::move(when), record, turn);
  a.surface = std::move(surface);
  return a;
}

ToolAction mirror_read(std::uint64_t record, std::optional<std::string> when, std::uint64_t turn = 1) {
  ToolAction a = tool_action("Read", ActionKind::Mirror, std::move(when), record, turn);
  a.paths = {kPath};
  return a;
}

// Every map has the same counts: 1 channel, 2 sessions and 300 bytes, which reappear in open
// events. Paths are kept only as SHA-256 hex, the form `listed_path_read` compares against.
ServedMap served(double ts, std::string surface = "mcp", std::vector<std::string> paths = {}) {
  ServedMap m;
  m.ts = ts;
  m.surface = std::move(surface);
  m.channel_id = "c9";
  m.channels = 1;
  m.sessions = 2;
  m.bytes = 300;
  for (const std::string& p : paths) m.path_hashes.push_back(sha256_hex(p));
  return m;
}

// The record is derived as turn × 10, so turn 2 shows record 20 in expected events.
TurnSummary episode(std::uint64_t turn, bool closed, std::optional<std::string> when = std::nullopt) {
  TurnSummary e;
  e.turn = turn;
  e.closed = closed;
  e.actions = 1;
  e.kind = ActionKind::Doorway;
  e.at = std::move(when);
  e.record = turn * 10;
  return e;
}

AbsenceClaim absence(std::uint64_t turn, bool closed) {
  AbsenceClaim f;
  f.turn = turn;
  f.record = turn * 10;
  f.closed = closed;
  return f;
}

// Overwrites the session's map file, replacing any maps stored earlier. A failed ASSERT returns
// only from this helper.
void store_maps(std::vector<ServedMap> maps) {
  ASSERT_TRUE(write_served_maps(served_maps_path(kClient, kSession), {std::move(maps)}));
}

std::vector<Json> outbox() {
  std::vector<Json> out;
  std::istringstream in(testing::slurp(outbox_path()));
  // The outbox holds one JSON event per line.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
  return out;
}

std::vector<std::string> names(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(json::get_string(e, "event"));
  return out;
}

// A missing or rejected cursor reads as the default cursor.
ScanCursor cursor() { return read_scan_cursor(scan_cursor_path(kClient, kSession)).value_or(ScanCursor{}); }

void scan(const TranscriptScan& transcript, double now) {
  scan_engagement(kClient, kSession, "c1", transcript, now);
}

// Thirteen events: eight actions (the last a doorway call that pairs with a
// map), a paired and an unmatched open, two episodes and a flag.
constexpr double kBusyNow = kNoon + 100;
constexpr std::size_t kBusyEvents = 13;
// Also stores the maps, so this must be called inside the test's TempDir. The mcp map at +62 pairs
// with the doorway at +60. The cli map is 800 s old at `kBusyNow`, past the default 600 s
// unmatched window, so it becomes an unmatched open. That gives 8 actions + 2 opens + 2 episodes +
// 1 flag = 13 events.
TranscriptScan busy_scan() {
  TranscriptScan t;
  for (std::uint64_t record = 1; record <= 7; ++record) t.actions.push_back(mirror_read(record, at(kNoon)));
  t.actions.push_back(doorway(8, at(kNoon + 60), "mcp", 2));
  t.turns = {episode(1, true), episode(2, true)};
  t.absences = {absence(3, true)};
  store_maps({served(kNoon + 62, "mcp"), served(kNoon - 700, "cli")});
  return t;
}

// What a scan leaves behind: the outbox, the cursor and the maps, as bytes.
struct Left {
  std::string outbox, cursor, maps;
  bool operator==(const Left&) const = default;
};
// The three files are compared as raw bytes, so identical results also mean identical file layout.
Left left() {
  return {testing::slurp(outbox_path()), testing::slurp(scan_cursor_path(kClient, kSession)),
          testing::slurp(served_maps_path(kClient, kSession))};
}

// Action keys are written as [record, position] pairs. Fields appear in a fixed order: version,
// actions, turns, paired, pending.
TEST(ScanCursor, WrittenWithPairsOnTheirOwnLines) {
  ScanCursor c{"0.9.4", {{3, 0}}, {7}, {}, true};
  const std::string text = R"({
  "korvel_version": "0.9.4",
  "actions": [
    [
      3,
      0
    ]
  ],
  "turns": [
    7
  ],
  "paired": [],
  "pending": true
})";
  EXPECT_EQ(encode_scan_cursor(c), text);
  // The JSON writer's own pretty layout, for a fuller cursor too.
  c = {"0.9.\xff\"", {{1, 2}, {UINT64_MAX, 0}}, {}, {{5, 6}}, false};
  OrderedJson doc = {{"korvel_version", c.korvel_version},
                     {"actions", {{1, 2}, {UINT64_MAX, 0}}},
                     {"turns", Json::array()},
                     {"paired", {{5, 6}}},
                     {"pending", false}};
  EXPECT_EQ(encode_scan_cursor(c), json::dump_pretty(doc));
}

// Absent lists default to empty and pending defaults to false, and unknown keys are ignored. A
// repeated key, a pair of the wrong length, an object in place of a pair, a negative turn, a
// non-string version, a non-object root, or bad JSON all reject the cursor, shown here as the
// default cursor.
TEST(ScanCursor, Reader) {
  struct Case {
    const char* text;
    ScanCursor expected;
  } cases[] = {
      {R"({"korvel_version":"0.9.4"})", {"0.9.4", {}, {}, {}, false}},
      {R"({"korvel_version":"0.9.4","actions":[[1,2]],"turns":[4],"paired":[[1,2]],"pending":true,"x":{}})",
       {"0.9.4", {{1, 2}}, {4}, {{1, 2}}, true}},
      {R"({"korvel_version":"0.9.4","pending":true,"pending":false})", {}},  // a key given twice
      {R"({"korvel_version":"0.9.4","actions":[[1]]})", {}},
      {R"({"korvel_version":"0.9.4","actions":[[1,2,3]]})", {}},
      {R"({"korvel_version":"0.9.4","actions":[{"record":1,"block":2}]})", {}},
      {R"({"korvel_version":"0.9.4","turns":[-1]})", {}},
      {R"({"korvel_version":1})", {}},
      {"[]", {}},
      {"not json", {}},
  };
  TempDir home;
  const auto path = scan_cursor_path(kClient, kSession);
  EXPECT_EQ(read_scan_cursor(path), std::nullopt);  // absent
  for (const auto& c : cases) {
    testing::put(path, c.text);
    EXPECT_EQ(read_scan_cursor(path).value_or(ScanCursor{}), c.expected) << c.text;
  }
}

TEST(EngagementScan, EmptyScanWritesAFreshCursor) {
  TempDir home;
  scan({}, kNoon);
  EXPECT_TRUE(outbox().empty());
  const auto path = scan_cursor_path(kClient, kSession);
  // Even with nothing to report, the cursor is written, stamped with the current build version,
  // and with mode 0600.
  EXPECT_EQ(testing::slurp(path), encode_scan_cursor({build::kVersion, {}, {}, {}, false}));
  EXPECT_EQ(testing::mode_of(path), 0600);
}

// Actions are keyed by (record, position). A rescan adds nothing. A second call in record 2 at
// position 1 is new, is emitted with "block" 1, and its key is appended to the cursor.
TEST(EngagementScan, EachActionOnce) {
  TempDir home;
  TranscriptScan t;
  t.actions = {mirror_read(1, at(kNoon)), mirror_read(2, at(kNoon))};
  scan(t, kNoon);
  EXPECT_EQ(outbox().size(), 2u);
  scan(t, kNoon + 1);
  EXPECT_EQ(outbox().size(), 2u);
  t.actions.push_back(mirror_read(2, at(kNoon)));
  t.actions.back().position = 1;  // a second call in the same record
  scan(t, kNoon + 2);
  auto events = outbox();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["block"], 1);
  EXPECT_EQ(cursor().actions, (std::vector<ActionKey>{{1, 0}, {2, 0}, {2, 1}}));
}

// A cursor from another version is discarded, so the action at (1, 0) is reported again. The
// already-emitted map still yields no open event, because the emitted flag lives in the map file,
// not the cursor.
TEST(EngagementScan, CursorOfAnotherVersionStartsOver) {
  TempDir home;
  TranscriptScan t;
  t.actions = {mirror_read(1, at(kNoon))};
  ServedMap old_map = served(kNoon - 10000);
  old_map.emitted = true;
  store_maps({old_map});
  ASSERT_TRUE(write_file_atomic(scan_cursor_path(kClient, kSession),
                                encode_scan_cursor({"0.9.3", {{1, 0}}, {}, {}, false}), 0600));
  scan(t, kNoon);
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"action"});
  EXPECT_EQ(cursor().korvel_version, build::kVersion);
}

// The unmatched window accepts any whole-string decimal, with a sign, a fraction or an exponent.
// Empty text, text with surrounding spaces, or text that does not parse falls back to 600.
TEST(EngagementScan, Windows) {
  {
    struct Case {
      std::optional<std::string> text;
      double secs;
    } cases[] = {{std::nullopt, 600}, {"abc", 600}, {" 60", 600}, {"60 ", 600},
                 {"", 600},           {"+-5", 600}, {"0", 0},     {"1e2", 100},
                 {"+5", 5},           {"-5", -5},   {"2.5", 2.5}};
    for (const auto& c : cases) {
      ScopedEnv env("KORVEL_METRICS_UNMATCHED_SECS", c.text);
      EXPECT_EQ(unmatched_window_secs(), c.secs) << c.text.value_or("(unset)");
    }
  }
  struct Case {
    std::optional<std::string> text;
    std::int64_t secs;
  } cases[] = {{std::nullopt, 900}, {"60", 60},  {"+60", 60},  {"-3", -3},
               {"1.5", 900},        {" 9", 900}, {"1e3", 900}, {"99999999999999999999", 900}};
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_METRICS_IDLE_SECS", c.text);
    EXPECT_EQ(idle_window_secs(), c.secs) << c.text.value_or("(unset)");
  }
}

// A doorway action with a surface pairs with an unemitted map of the same surface served between 5
// s before and 120 s after the action. Each map goes to its nearest action, and pairs are settled
// nearest first. Two equally near actions cancel each other. In the "rival" case, the map at +3 is
// 1 s from action 1 but 3 s from action 0, so action 0 stays unpaired even though action 1 takes
// the map at +4, 0 s away. Each result pair is {action index, map index}.
TEST(EngagementScan, Pairing) {
  const std::vector<ToolAction> one = {doorway(1, at(kNoon))};
  const std::vector<ToolAction> two = {doorway(1, at(kNoon)), doorway(2, at(kNoon + 4))};
  ServedMap emitted = served(kNoon);
  emitted.emitted = true;
  ToolAction read = mirror_read(1, at(kNoon));
  struct Case {
    const char* what;
    std::vector<ToolAction> actions;
    std::vector<ServedMap> maps;
    std::vector<MapPairing> pairs;
  } cases[] = {
      {"5 s before", one, {served(kNoon - 5)}, {{0, 0}}},
      {"6 s before", one, {served(kNoon - 6)}, {}},
      {"120 s after", one, {served(kNoon + 120)}, {{0, 0}}},
      {"121 s after", one, {served(kNoon + 121)}, {}},
      {"another surface", one, {served(kNoon, "cli")}, {}},
      {"an emitted map", one, {emitted}, {}},
      {"equally near rivals", two, {served(kNoon + 2)}, {}},
      {"the nearer of two maps", one, {served(kNoon + 30), served(kNoon + 2)}, {{0, 1}}},
      {"two pairs, nearest first", two, {served(kNoon), served(kNoon + 5)}, {{0, 0}, {1, 1}}},
      {"two pairs, by distance", two, {served(kNoon - 3), served(kNoon + 5)}, {{1, 1}, {0, 0}}},
      {"a nearer rival blocks even when it pairs elsewhere",
       two,
       {served(kNoon + 3), served(kNoon + 4)},
       {{1, 1}}},
      {"an action without a surface", {doorway(1, at(kNoon), std::nullopt)}, {served(kNoon)}, {}},
      {"an action time that does not parse", {doorway(1, "noon")}, {served(kNoon)}, {}},
      {"a mirror read", {read}, {served(kNoon)}, {}},
      {"no maps", one, {}, {}},
  };
  for (const auto& c : cases) {
    // The actions are passed as pointers into `c.actions`, which outlives the call.
    std::vector<const ToolAction*> actions;
    for (const ToolAction& a : c.actions) actions.push_back(&a);
    EXPECT_EQ(pair_served_maps(actions, c.maps), c.pairs) << c.what;
  }
}

// Only the newest map served no more than 1 s after the read is consulted, and among maps with
// equal times the later one in the list counts as newer. A read is listed when that map's hashes
// include the read path. The emitted flag does not matter, and a read with no time or an
// unparsable time is never listed.
TEST(EngagementScan, ListedPath) {
  const ServedMap lists = served(kNoon + 1, "mcp", {kPath});
  const ServedMap other = served(kNoon + 1, "mcp", {"/elsewhere"});
  struct Case {
    const char* what;
    std::vector<ServedMap> maps;
    ToolAction action;
    bool listed;
  } cases[] = {
      {"served a second later", {lists}, mirror_read(1, at(kNoon)), true},
      {"served two seconds later", {served(kNoon + 2, "mcp", {kPath})}, mirror_read(1, at(kNoon)), false},
      {"the newest map does not list it",
       {served(kNoon - 10, "mcp", {kPath}), other},
       mirror_read(1, at(kNoon)),
       false},
      {"equal times: the later in the list", {lists, other}, mirror_read(1, at(kNoon)), false},
      {"equal times, the other way round", {other, lists}, mirror_read(1, at(kNoon)), true},
      {"emitted maps count too",
       {[&] {
         auto m = lists;
         m.emitted = true;
         return m;
       }()},
       mirror_read(1, at(kNoon)),
       true},
      {"no time", {lists}, mirror_read(1, std::nullopt), false},
      {"a time that does not parse", {lists}, mirror_read(1, "later"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_path_read(c.maps, c.action), c.listed) << c.what;
}

// Cli actions keep only known verbs, such as "channel" and "engagement", and any other verb
// becomes "other". Tool names match exactly and case-sensitively, so "read" becomes "other". A
// `mcp__korvel__status` call is labelled `mcp__korvel__open` too, while another server's MCP tool
// becomes "other".
TEST(EngagementScan, Labels) {
  auto cli = [](std::optional<std::string> verb) {
    ToolAction a = tool_action("Bash", ActionKind::Cli);
    a.verb = std::move(verb);
    return a;
  };
  auto tool = [](std::string name, ActionKind kind = ActionKind::Mirror) {
    return tool_action(std::move(name), kind);
  };
  struct Case {
    ToolAction action;
    std::string_view label;
  } cases[] = {
      {cli("channel"), "channel"},
      {cli("channels"), "other"},
      {cli("engagement"), "engagement"},
      {cli("open"), "other"},
      {cli(std::nullopt), "other"},
      {tool("Read"), "Read"},
      {tool("read"), "other"},
      {tool("exec_command", ActionKind::Doorway), "exec_command"},
      {tool("slash", ActionKind::Doorway), "slash"},
      {tool("Bash", ActionKind::Doorway), "Bash"},
      {tool("mcp__korvel__open", ActionKind::Doorway), "mcp__korvel__open"},
      {tool("mcp__korvel__status", ActionKind::Doorway), "mcp__korvel__open"},
      {tool("mcp__other__open", ActionKind::Doorway), "other"},
      {tool("Skill", ActionKind::Skill), "Skill"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_label(c.action), c.label) << c.action.tool;
}

// Events come out in this order: actions in transcript order, then opens in map order, then
// episodes, then flags. The label goes under "error_code". The first read is listed because the
// newest eligible map is the cli one 700 s earlier, which lists `kPath`. The mcp map at +62 pairs
// with the doorway at +60, so its open carries turn 2, while the unmatched cli open has no turn.
// Items without a time of their own are stamped with the scan time.
TEST(EngagementScan, EventsOfOneScan) {
  TempDir home;
  TranscriptScan t;
  t.model = "claude-opus-4-1";
  t.client_version = "2.0.14";
  t.actions = {mirror_read(1, at(kNoon), 1), doorway(3, at(kNoon + 60), "mcp", 2),
               mirror_read(4, std::nullopt, 2)};
  t.actions[1].prompted = true;
  t.actions[1].compactions = 2;
  t.turns = {episode(1, true, at(kNoon)), episode(2, true)};
  t.turns[0].kind = ActionKind::Mirror;
  t.turns[0].surface = "mcp";
  t.absences = {absence(3, true)};
  t.absences[0].compactions_before = 1;
  store_maps({served(kNoon + 62, "mcp"), served(kNoon - 700, "cli", {kPath})});
  const double now = kNoon + 100.5;
  scan(t, now);

  const ClientContext context = client_context(t);
  auto envelope = [&](std::string_view when, std::string_view event) {
    return event_envelope(when, "claude-code", "s-1", "c1", event, context);
  };
  auto with = [](Json event, Json keys) {
    event.update(keys);
    return event;
  };
  // `now`, 100.5 s after `kNoon`, truncated to whole seconds. Map times instead keep milliseconds,
  // as in the open events below.
  const std::string scan_time = "2026-01-01T12:01:40Z";
  const std::vector<Json> expected = {
      with(envelope(at(kNoon), "action"),
           {{"kind", "mirror"},
            {"record", 1},
            {"block", 0},
            {"turn", 1},
            {"error_code", "Read"},
            {"counts", {{"prompted", 0}, {"compactions_before", 0}, {"listed_path", 1}}}}),
      with(envelope(at(kNoon + 60), "action"), {{"kind", "doorway"},
                                                {"record", 3},
                                                {"block", 0},
                                                {"turn", 2},
                                                {"error_code", "mcp__korvel__open"},
                                                {"surface", "mcp"},
                                                {"counts", {{"prompted", 1}, {"compactions_before", 2}}}}),
      with(envelope(scan_time, "action"),
           {{"kind", "mirror"},
            {"record", 4},
            {"block", 0},
            {"turn", 2},
            {"error_code", "Read"},
            {"counts", {{"prompted", 0}, {"compactions_before", 0}, {"listed_path", 0}}}}),
      with(envelope("2026-01-01T12:01:02.000Z", "open"),
           {{"surface", "mcp"},
            {"turn", 2},
            {"counts", {{"channels", 1}, {"sessions", 2}, {"bytes", 300}, {"new_activity", 0}}}}),
      with(envelope("2026-01-01T11:48:20.000Z", "open"),
           {{"surface", "cli"},
            {"counts", {{"channels", 1}, {"sessions", 2}, {"bytes", 300}, {"new_activity", 0}}}}),
      with(envelope(at(kNoon), "episode"), {{"kind", "mirror"},
                                            {"surface", "mcp"},
                                            {"turn", 1},
                                            {"record", 10},
                                            {"counts",
                                             {{"opened", 0},
                                              {"actions", 1},
                                              {"mirror_reads", 0},
                                              {"distinct_files", 0},
                                              {"listed_path_reads", 1},
                                              {"prompted", 0},
                                              {"compactions_before", 0},
                                              {"duration_secs", 0}}}}),
      with(envelope(scan_time, "episode"), {{"kind", "doorway"},
                                            {"turn", 2},
                                            {"record", 20},
                                            {"counts",
                                             {{"opened", 0},
                                              {"actions", 1},
                                              {"mirror_reads", 0},
                                              {"distinct_files", 0},
                                              {"listed_path_reads", 0},
                                              {"prompted", 0},
                                              {"compactions_before", 0},
                                              {"duration_secs", 0}}}}),
      with(envelope(scan_time, "flag"),
           {{"kind", "absence_claim"}, {"turn", 3}, {"record", 30}, {"counts", {{"compactions_before", 1}}}}),
  };
  const auto events = outbox();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(events[i], expected[i]) << i;
  EXPECT_EQ(json::dump_compact(events[0]).substr(0, 6), R"({"at":)");  // keys in byte order

  // Both maps were used for open events, so both are now marked emitted.
  const auto maps = read_served_maps(served_maps_path(kClient, kSession));
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_TRUE(maps[0].emitted && maps[1].emitted);
  const ScanCursor after = cursor();
  EXPECT_EQ(after.paired, (std::vector<ActionKey>{{3, 0}}));
  // The absence claim's turn 3 is recorded among the turns alongside the two episodes.
  EXPECT_EQ(after.turns, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(after.pending);

  scan(t, now + 1000);  // nothing is reported twice
  EXPECT_EQ(outbox().size(), expected.size());
}

// A batch at a time, the scan leaves what one append of every event leaves.
TEST(EngagementScan, EventsGoOutInBatches) {
  Left whole;
  {
    TempDir home;
    scan(busy_scan(), kBusyNow);
    whole = left();
    ASSERT_EQ(outbox().size(), kBusyEvents);
  }
  struct Case {
    std::size_t batch;
    std::size_t appends;
  } cases[] = {{kBusyEvents + 1, 1}, {kBusyEvents, 1}, {4, 4}, {1, kBusyEvents}};
  // 13 events in batches of 4 take four appends: 4 + 4 + 4 + 1. A batch as large as the whole scan
  // or larger takes one append. Every way of batching must leave the same bytes as the single
  // scan.
  for (const auto& c : cases) {
    TempDir home;
    std::size_t appends = 0;
    // The outlet pairs a batch size with a sink, and the sink writes to the outbox itself.
    const EventOutlet outlet{c.batch, [&](std::span<const UsageEvent> events) {
                               ++appends;
                               EXPECT_LE(events.size(), c.batch) << c.batch;
                               append_outbox_events(events);
                             }};
    scan_engagement(kClient, kSession, "c1", busy_scan(), kBusyNow, outlet);
    EXPECT_EQ(appends, c.appends) << c.batch;
    EXPECT_EQ(left(), whole) << c.batch;
  }
}

// A scan cut short between two batches leaves a cursor that claims only what
// was appended; the next scan appends the rest, and nothing twice.
TEST(EngagementScan, ScanCutShortBetweenBatchesReportsTheRestOnce) {
  Left whole;
  {
    TempDir home;
    scan(busy_scan(), kBusyNow);
    whole = left();
  }
  TempDir home;
  const TranscriptScan t = busy_scan();
  const std::string maps_before = testing::slurp(served_maps_path(kClient, kSession));
  // The scan runs in a child process that calls `_exit(7)` on the third batch, after two batches
  // of 3 have been appended. `_exit` skips destructors and exit handlers, so only what was already
  // written survives.
  const int status = testing::run_in_child([&] {
    int appends = 0;
    const EventOutlet outlet{3, [&](std::span<const UsageEvent> events) {
                               if (++appends == 3) ::_exit(7);  // dies before the third batch
                               append_outbox_events(events);
                             }};
    scan_engagement(kClient, kSession, "c1", t, kBusyNow, outlet);
    return 0;
  });
  ASSERT_EQ(testing::child_exit_code(status), 7);
  EXPECT_EQ(outbox().size(), 6u);
  const ScanCursor cut = cursor();
  // The cursor claims exactly the six appended actions and no turns. It is marked pending, so the
  // next due check asks for a scan. The map file is untouched because no open event was written.
  EXPECT_EQ(cut.actions, (std::vector<ActionKey>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}));
  EXPECT_TRUE(cut.turns.empty());
  EXPECT_TRUE(cut.pending);
  EXPECT_TRUE(engagement_scan_due(kClient, kSession, kBusyNow));
  EXPECT_EQ(testing::slurp(served_maps_path(kClient, kSession)), maps_before);

  scan(t, kBusyNow);
  EXPECT_EQ(left(), whole);
}

TEST(EngagementScan, UnmatchedMapsWaitForTheirWindow) {
  TempDir home;
  // With the default 600 s window, the map exactly 600 s old is emitted now. The one 599.5 s old
  // waits, and becomes due half a second later.
  store_maps({served(kNoon - 600), served(kNoon - 599.5)});
  EXPECT_TRUE(engagement_scan_due(kClient, kSession, kNoon));
  scan({}, kNoon);
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"open"});
  EXPECT_FALSE(engagement_scan_due(kClient, kSession, kNoon));
  EXPECT_TRUE(engagement_scan_due(kClient, kSession, kNoon + 0.5));
  {
    ScopedEnv zero("KORVEL_METRICS_UNMATCHED_SECS", "0");
    store_maps({served(kNoon + 1)});
    // With a zero window, a map stamped after the scan time is still not yet eligible.
    scan({}, kNoon);  // served after the scan time: not yet
    EXPECT_EQ(outbox().size(), 1u);
  }
}

// Last activity was at `kNoon` and the default idle window is 900 s. At 899.9 s only the closed
// episode is reported, while the open turn and the unclosed absence wait and the cursor stays
// pending. At 900 s both are reported.
TEST(EngagementScan, OpenTurnWaitsForTheIdleWindow) {
  TempDir home;
  TranscriptScan t;
  t.facts.last_activity_at = at(kNoon);
  t.turns = {episode(1, true), episode(2, false)};
  t.absences = {absence(3, false)};
  scan(t, kNoon + 899.9);
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"episode"});
  EXPECT_TRUE(cursor().pending);
  EXPECT_TRUE(engagement_scan_due(kClient, kSession, kNoon + 899.9));
  scan(t, kNoon + 900);
  EXPECT_EQ(names(outbox()), (std::vector<std::string>{"episode", "episode", "flag"}));
  EXPECT_FALSE(cursor().pending);
  EXPECT_FALSE(engagement_scan_due(kClient, kSession, kNoon + 900));

  TempDir other;  // without a last activity the session is never idle
  t.facts.last_activity_at.reset();
  scan(t, kNoon + 1e6);
  EXPECT_EQ(names(outbox()), std::vector<std::string>{"episode"});
  EXPECT_TRUE(cursor().pending);
}

TEST(EngagementScan, MapsRewrittenOnlyForAnOpen) {
  TempDir home;
  const auto path = served_maps_path(kClient, kSession);
  const std::string stored = R"({"maps":[{"ts":)" + std::to_string(kNoon) +
                             R"(,"surface":"mcp","channel_id":"c","channels":1,"sessions":0,"bytes":2,)"
                             R"("new_activity":0,"path_hashes":[],"kept":"as it was"}]})";
  testing::put(path, stored);
  // The map is too young to emit at +10 s, so its file, unknown "kept" key included, stays byte
  // for byte as it was.
  scan({}, kNoon + 10);
  EXPECT_EQ(testing::slurp(path), stored);
  scan({}, kNoon + 600);
  // Once the map's open is emitted at +600 s, the file is rewritten with mode 0600.
  EXPECT_TRUE(read_served_maps(path).at(0).emitted);
  EXPECT_EQ(testing::mode_of(path), 0600);
}

TEST(EngagementScan, LockThatCannotBeTakenEndsTheScan) {
  TempDir home;
  // The lock cannot be taken, so the scan writes neither outbox events nor a cursor.
  std::filesystem::create_directories(dir_lock_path(served_maps_dir()));  // a directory is no lock file
  TranscriptScan t;
  t.actions = {mirror_read(1, at(kNoon))};
  scan(t, kNoon);
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(std::filesystem::exists(scan_cursor_path(kClient, kSession)));
}

// What `open` records and what a later sync makes of it: a transcript that
// ran `korvel open` through Bash, scanned as the channel sync scans it.
TEST(EngagementScan, CommandLineOpenPairsWithItsMap) {
  TempDir home;
  const double start = now_unix();
  const std::string when = at(start);
  const std::string transcript =
      R"({"type":"user","message":{"role":"user","content":"look at the team's work"},"timestamp":")" + when +
      "\"}\n" +
      R"({"type":"assistant","message":{"model":"claude-opus-4-1","role":"assistant","content":[)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"korvel open"}}]},"timestamp":")" +
      when + "\"}\n";
  // The two JSONL lines, a user prompt and a Bash tool call running `korvel open`, read as a
  // single action.
  const TranscriptScan t = scan_transcript_reader(transcript, transcript.size(), "claude-code");
  ASSERT_EQ(t.actions.size(), 1u);
  const Json map = {{"joined_channels", Json::array({{{"id", "c1"}, {"sessions", Json::array()}}})}};
  // Records a cli-surface map for the session from a reply listing one joined channel.
  record_served_map(kClient, kSession, "cli", map);

  scan_engagement(kClient, kSession, "c1", t, now_unix());
  auto events = outbox();
  ASSERT_EQ(names(events), (std::vector<std::string>{"action", "open"}));
  // The Bash call is a doorway on the cli surface, and its open event takes the same turn through
  // the pairing.
  EXPECT_EQ(events[0]["kind"], "doorway");
  EXPECT_EQ(events[0]["surface"], "cli");
  EXPECT_EQ(events[0]["error_code"], "Bash");
  EXPECT_EQ(events[1]["turn"], events[0]["turn"]);
  EXPECT_TRUE(read_served_maps(served_maps_path(kClient, kSession)).at(0).emitted);

  // The doorway is already in the cursor's paired list and the map is emitted, so a rescan adds
  // nothing.
  scan_engagement(kClient, kSession, "c1", t, now_unix());
  EXPECT_EQ(outbox().size(), 2u);

  ScopedEnv zero("KORVEL_METRICS_UNMATCHED_SECS", "0");
  record_served_map(kClient, kSession, "cli", map);
  // The second map has no doorway left to pair with, so under a zero window it goes out at once as
  // an unmatched open with no turn.
  scan_engagement(kClient, kSession, "c1", t, now_unix());
  events = outbox();
  ASSERT_EQ(names(events), (std::vector<std::string>{"action", "open", "open"}));
  EXPECT_FALSE(events[2].contains("turn"));
}

}  // namespace
}  // namespace korvel::engagement_scan_test
