/*
 * Tests the summary of a served navigation map (surface, first channel id, channel and session
 * counts, compact byte length, count of boolean new-activity marks and a SHA-256 hex digest of
 * each session path), the fixed-layout writer encode_served_maps and the strict reader
 * parse_served_maps. It also covers record_served_map, which adds a summary to the record file of
 * one client and session, keeping the newest kServedMapsKept entries within kRecordCapBytes.
 * append_served_map_json appends at the text level, and only to a text in the writer's own layout;
 * the tests hold it to the exact result of rewriting the whole record.
 */
#include "metrics/served_maps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"

namespace korvel::served_maps_test {
namespace {

using testing::safe_id;
using testing::TempDir;

// A null id leaves the "id" key out of the channel entirely, rather than writing null.
Json channel(Json id, Json sessions, Json new_activity = false) {
  Json c = {{"sessions", std::move(sessions)},
            {"new_since_join", {{"has_new_activity", std::move(new_activity)}}}};
  if (!id.is_null()) c["id"] = std::move(id);
  return c;
}

// A single joined channel "c1" holding one session at the given path.
Json one_channel_map(std::string_view path = "/m/c1/a.jsonl") {
  return {{"joined_channels", Json::array({channel("c1", Json::array({{{"path", path}}}))})}};
}

// A summary with channel "c1" and one channel, its other counts left at their defaults; only the
// time and surface vary.
ServedMap map_at(double ts, std::string surface = "cli") {
  ServedMap m;
  m.ts = ts;
  m.surface = std::move(surface);
  m.channel_id = "c1";
  m.channels = 1;
  return m;
}

// The client and session ids together name the record file that recorded() reads back.
const SafeId kClient = safe_id("claude-code");
const SafeId kSession = safe_id("s-1");

std::vector<ServedMap> recorded() { return read_served_maps(served_maps_path(kClient, kSession)); }

// In the first case, five session entries are counted, including the one without a path. Only the
// boolean true counts as new activity, not the string "true". A hash is made for each string path,
// in order, with the repeated "/m/a" hashed twice. A channel id that is missing gives "",
// non-object channels and sessions still count, and a path that is a number gets no hash.
TEST(ServedMaps, SummaryOfAMap) {
  const Json two_channels = {
      {"joined_channels",
       Json::array(
           {channel("c1", Json::array({{{"path", "/m/a"}}, {{"path", "/m/b"}}, {{"id", "no path"}}}), true),
            channel("c2", Json::array({{{"path", "/m/a"}}, {{"path", "/m/\xc3\xa9"}}}), "true")})}};
  struct Case {
    const char* what;
    Json map;
    std::optional<ServedMap> summary;
  } cases[] = {
      {"two channels, one session without a path, a repeated path, a non-boolean mark", two_channels,
       ServedMap{5,
                 "mcp",
                 "c1",
                 2,
                 5,
                 two_channels.dump().size(),
                 1,
                 {sha256_hex("/m/a"), sha256_hex("/m/b"), sha256_hex("/m/a"), sha256_hex("/m/\xc3\xa9")},
                 false}},
      {"first channel without an id; a session that is not an object",
       Json{{"joined_channels", Json::array({channel(nullptr, Json::array({7, {{"path", 3}}})), 5})}},
       ServedMap{5, "mcp", "", 2, 2, 0, 0, {}, false}},
      {"first channel not an object", Json{{"joined_channels", Json::array({"c1"})}},
       ServedMap{5, "mcp", "", 1, 0, 0, 0, {}, false}},
      {"no joined channels", Json{{"joined_channels", Json::array()}}, std::nullopt},
      {"joined_channels not an array", Json{{"joined_channels", Json::object()}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
  };
  for (auto& c : cases) {
    // A zero bytes field in a case is filled with the map's compact JSON length before comparing.
    if (c.summary && c.summary->bytes == 0) c.summary->bytes = json::dump_compact(c.map).size();
    EXPECT_EQ(summarize_map(c.map, "mcp", 5), c.summary) << c.what;
  }
  // The length counts "é" as its two UTF-8 bytes, unescaped.
  EXPECT_EQ(summarize_map(one_channel_map("/\xc3\xa9"), "cli", 0)->bytes,
            std::string(R"({"joined_channels":[{"id":"c1","new_since_join":{"has_new_activity":false},)"
                        R"("sessions":[{"path":"/é"}]}]})")
                .size());
}

// The typed map and its Json value must give the same summary; session b has no path, so four
// sessions give three hashes. An empty NavigationMap has no joined channels and gives no summary.
TEST(ServedMaps, SummaryOfAMapAsRead) {
  auto entry = [](std::string id, std::optional<std::string> path) {
    ChannelSessionEntry e;
    e.vendor_session_id = std::move(id);
    e.started_at = e.last_activity_at = "2026-01-01T00:00:00Z";
    e.path = std::move(path);
    return e;
  };
  NavigationMap map;
  map.head = {{"schema_version", "1.2"}, {"current_session", {{"client", "codex"}}}};
  map.channels.push_back({{{"id", "c1"}, {"new_since_join", {{"has_new_activity", true}}}},
                          {entry("a", "/m/a"), entry("b", std::nullopt), entry("c", "/m/\xc3\xa9")}});
  map.channels.push_back({{{"id", "c2"}, {"new_since_join", nullptr}}, {entry("d", "/m/a")}});
  const auto summary = summarize_navigation_map(map, "cli", 5);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary, summarize_map(navigation_map_value(map), "cli", 5));
  EXPECT_EQ(summary->path_hashes.size(), 3u);
  EXPECT_EQ(summarize_navigation_map(NavigationMap{}, "cli", 5), std::nullopt);
}

// The writer uses two-space indentation with fields in declaration order, writes zero and false
// fields too, and reading its text gives back the same record.
TEST(ServedMaps, WrittenInDeclaredOrder) {
  ServedMaps record{{map_at(1700000000.25)}};
  record.maps[0].sessions = 2;
  record.maps[0].bytes = 10;
  record.maps[0].path_hashes = {"ab"};
  const std::string text = R"({
  "maps": [
    {
      "ts": 1700000000.25,
      "surface": "cli",
      "channel_id": "c1",
      "channels": 1,
      "sessions": 2,
      "bytes": 10,
      "new_activity": 0,
      "path_hashes": [
        "ab"
      ],
      "emitted": false
    }
  ]
})";
  EXPECT_EQ(encode_served_maps(record), text);
  EXPECT_EQ(parse_served_maps(text), record);
}

// Extra keys at any level are allowed and a whole-number ts reads as a time. A repeated key, a
// missing or text ts, a text emitted, a non-text hash, a non-array maps, a missing maps and
// trailing text are refused. entry.substr(9) drops the leading "ts":1.5, and the size minus 2 cut
// drops the closing [] so [1] can replace it.
TEST(ServedMaps, StrictReader) {
  const std::string entry =
      R"("ts":1.5,"surface":"cli","channel_id":"c","channels":1,"sessions":0,"bytes":2,)"
      R"("new_activity":0,"path_hashes":[])";
  struct Case {
    std::string text;
    bool readable;
    bool emitted = false;
  } cases[] = {
      {R"({"maps":[{)" + entry + "}]}", true},
      {R"({"maps":[{)" + entry + R"(,"emitted":true}]})", true, true},
      {R"({"maps":[{)" + entry + R"(,"later":{"x":1}}],"other":2})", true},
      {R"({"maps":[{"ts":3,)" + entry.substr(9) + "}]}", true},  // a whole-number time
      {R"({"maps":[{)" + entry + R"(,"ts":2}]})", false},        // a repeated key
      {R"({"maps":[{)" + entry.substr(9) + "}]}", false},        // no ts
      {R"({"maps":[{)" + entry + R"(,"emitted":"true"}]})", false},
      {R"({"maps":[{"ts":"1",)" + entry.substr(9) + "}]}", false},
      {R"({"maps":[{)" + entry.substr(0, entry.size() - 2) + "[1]}]}", false},  // a hash that is no text
      {R"({"maps":{}})", false},
      {R"({"other":[]})", false},
      {R"({"maps":[]} x)", false},
  };
  for (const auto& c : cases) {
    auto got = parse_served_maps(c.text);
    EXPECT_EQ(got.has_value(), c.readable) << c.text;
    if (got && c.readable) {
      // emitted is checked only for texts that should be readable, and it defaults to false when
      // absent.
      EXPECT_EQ(got->maps.at(0).emitted, c.emitted) << c.text;
    }
  }
}

// The reader of the writer's own layout and the general reader (which alone
// reads a text with a trailing blank) agree on every text, near misses of
// the layout included.
TEST(ServedMaps, LayoutReaderAgreesWithTheGeneralReader) {
  // The odd entry has a tiny time, a quote and UTF-8 in its surface, a tab in its channel id and
  // the largest 64-bit bytes count, so escaping and number writing are exercised.
  ServedMap plain = map_at(1700000000.25);
  plain.path_hashes = {"ab", "cd"};
  ServedMap odd = map_at(3e-7, "m\"c\xc3\xa9p");
  odd.channel_id = "tab\there";
  odd.emitted = true;
  odd.bytes = UINT64_MAX;
  for (const ServedMaps& record : {ServedMaps{}, ServedMaps{{plain}}, ServedMaps{{plain, odd, map_at(0)}}}) {
    const std::string text = encode_served_maps(record);
    EXPECT_EQ(parse_served_maps(text), record) << text;
    EXPECT_EQ(parse_served_maps(text + " "), record) << text;
  }
  const std::string text = encode_served_maps({{plain}});
  // Near misses of the layout are the text with one byte deleted or replaced by each listed
  // character, tried at every position. The trailing-space copy always goes to the general reader,
  // so the layout reader must accept and refuse the same texts and give the same values.
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::vector<std::string> near{text.substr(0, at) + text.substr(at + 1)};
    for (char c : std::string("0-.e\" ,]\n")) near.push_back(text.substr(0, at) + c + text.substr(at + 1));
    for (const std::string& t : near) {
      auto general = parse_served_maps(t + " ");
      auto either = parse_served_maps(t);
      ASSERT_EQ(either.has_value(), general.has_value()) << t;
      if (general) {
        ASSERT_EQ(*either, *general) << t;
      }
    }
  }
}

// The file is created with mode 0600 and ends without a newline; a second record keeps the first
// entry in front and its time is not later.
TEST(ServedMaps, RecordAppendsOneEntry) {
  TempDir home;
  record_served_map(kClient, kSession, "cli", one_channel_map());
  const auto path = served_maps_path(kClient, kSession);
  auto maps = recorded();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].surface, "cli");
  EXPECT_EQ(maps[0].channel_id, "c1");
  EXPECT_EQ(maps[0].path_hashes, std::vector<std::string>{sha256_hex("/m/c1/a.jsonl")});
  EXPECT_FALSE(maps[0].emitted);
  EXPECT_GT(maps[0].ts, 1.6e9);
  EXPECT_EQ(testing::mode_of(path), 0600);
  EXPECT_NE(testing::slurp(path).back(), '\n');

  record_served_map(kClient, kSession, "mcp", one_channel_map("/m/c1/b.jsonl"));
  maps = recorded();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1].surface, "mcp");
  EXPECT_LE(maps[0].ts, maps[1].ts);
}

// Worked through: 199 stored plus one gives 200 starting at time 0; 200 gives 200 starting at 1;
// 250 gives 200 starting at 251 - 200 = 51, so the oldest are dropped.
TEST(ServedMaps, KeepsTheNewestTwoHundred) {
  for (std::size_t stored : {199u, 200u, 250u}) {
    TempDir home;
    ServedMaps before;
    for (std::size_t i = 0; i < stored; ++i) before.maps.push_back(map_at(static_cast<double>(i)));
    testing::put(served_maps_path(kClient, kSession), encode_served_maps(before));
    record_served_map(kClient, kSession, "mcp", one_channel_map());
    auto maps = recorded();
    ASSERT_EQ(maps.size(), std::min<std::size_t>(stored + 1, kServedMapsKept)) << stored;
    EXPECT_EQ(maps.front().ts, static_cast<double>(stored + 1 - maps.size())) << stored;
    EXPECT_EQ(maps.back().surface, "mcp") << stored;
  }
}

TEST(ServedMaps, UnparsableRecordIsReplaced) {
  // The last: a record larger than any reader takes, as an earlier writer
  // could leave one.
  for (std::string old : {std::string("not json"), std::string(R"({"other":[]})"),
                          std::string(R"({"maps":[{"ts":1}]})"), std::string(kRecordCapBytes + 1, ' ')}) {
    TempDir home;
    testing::put(served_maps_path(kClient, kSession), old);
    record_served_map(kClient, kSession, "cli", one_channel_map());
    EXPECT_EQ(recorded().size(), 1u) << old.substr(0, 40);
  }
}

// Nothing is written for a map without joined channels, while the reset marker exists, or while
// another descriptor holds the maps directory lock.
TEST(ServedMaps, NothingRecorded) {
  struct Case {
    const char* what;
    std::function<std::optional<UniqueFd>()> arrange;
    Json map;
  } cases[] = {
      {"a map without joined channels", [] { return std::nullopt; },
       Json{{"joined_channels", Json::array()}}},
      {"a local reset in progress",
       [] {
         testing::put(reset_marker_path(), "{}");
         return std::nullopt;
       },
       one_channel_map()},
      {"the maps lock held elsewhere",
       [] {
         auto held = lock_file_exclusive(dir_lock_path(served_maps_dir()));
         // The descriptor is returned to the loop and kept in held, so the lock stays taken while
         // record_served_map runs.
         return held ? std::optional<UniqueFd>(std::move(*held)) : std::nullopt;
       },
       one_channel_map()},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto held = c.arrange();
    record_served_map(kClient, kSession, "cli", c.map, 0);
    EXPECT_FALSE(std::filesystem::exists(served_maps_path(kClient, kSession))) << c.what;
  }
}

// A FIFO at the record path cannot be read as a record; it is left as it is rather than replaced
// with a new file.
TEST(ServedMaps, RecordThatCannotBeReadIsLeftAlone) {
  TempDir home;
  const auto path = served_maps_path(kClient, kSession);
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  record_served_map(kClient, kSession, "cli", one_channel_map());
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// Repeats one hash, taken from the time's text, `hashes` times, so entries differ in length with
// their hash count.
ServedMap map_with_hashes(double ts, std::size_t hashes) {
  ServedMap m = map_at(ts);
  m.path_hashes.assign(hashes, sha256_hex(std::to_string(ts)));
  return m;
}

// What appending should give: the newest `kept`, then the oldest dropped
// while the text is longer than cap.
std::string appended_anew(std::vector<ServedMap> maps, const ServedMap& added, std::size_t kept,
                          std::size_t cap) {
  maps.push_back(added);
  if (maps.size() > kept) maps.erase(maps.begin(), maps.end() - static_cast<std::ptrdiff_t>(kept));
  while (encode_served_maps({maps}).size() > cap) maps.erase(maps.begin());
  return encode_served_maps({maps});
}

// The cap cases follow the combined length: the old and new texts joined have one head and one
// tail fewer plus one byte, which is exactly a fit; one byte less forces the oldest entry out. The
// "keeps two" cap is the new entry's text plus the length that five[3] and five[4] add.
TEST(ServedMaps, AppendedAsTextIsTheRecordWrittenAnew) {
  std::vector<ServedMap> five;
  for (int i = 0; i < 5; ++i) five.push_back(map_with_hashes(1700000000.5 + i, i % 3));
  const ServedMap added = map_with_hashes(1800000000.125, 2);
  const std::size_t whole = encode_served_maps({five}).size();
  const std::size_t alone = encode_served_maps({{added}}).size();
  struct Case {
    const char* what;
    std::vector<ServedMap> old;
    std::size_t kept;
    std::size_t cap;
  } cases[] = {
      {"an empty record", {}, 200, kRecordCapBytes},
      {"one entry", {five[0]}, 200, kRecordCapBytes},
      {"five entries", five, 200, kRecordCapBytes},
      {"five entries, six kept", five, 6, kRecordCapBytes},
      {"five entries, three kept", five, 3, kRecordCapBytes},
      {"five entries, one kept", five, 1, kRecordCapBytes},
      {"a cap that the whole meets exactly", five, 200,
       whole + alone - kServedMapsHead.size() - kServedMapsTail.size() + 1},
      {"a cap one byte short of that", five, 200,
       whole + alone - kServedMapsHead.size() - kServedMapsTail.size()},
      {"a cap that keeps two", five, 200,
       alone + (whole - encode_served_maps({{five[0], five[1], five[2]}}).size())},
      {"a cap that only the new entry meets", five, 200, alone},
  };
  for (const auto& c : cases) {
    std::string text = encode_served_maps({c.old});
    ASSERT_TRUE(append_served_map_json(text, encode_served_maps({{added}}), c.kept, c.cap)) << c.what;
    EXPECT_EQ(text, appended_anew(c.old, added, c.kept, c.cap)) << c.what;
    // Whatever the kept count and cap, the appended text never grows past the cap.
    EXPECT_LE(text.size(), c.cap) << c.what;
  }
}

// Texts that parse but are not byte-for-byte in the writer's layout are refused with false and
// left untouched: compact text, a trailing space, the same time written otherwise, an escaped
// letter, and an empty object. An added entry that is not in the layout is refused too.
TEST(ServedMaps, AppendLeavesTextsOfAnotherLayoutToTheReader) {
  const std::string laid_out = encode_served_maps({{map_with_hashes(1700000000.5, 1)}});
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = laid_out;
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string texts[] = {
      json::dump_compact(Json::parse(laid_out)),
      laid_out + " ",
      replaced("1700000000.5", "17000000005e-1"),  // the same time, written otherwise
      replaced("1700000000.5", "1700000000"),
      replaced("\"cli\"", "\"c\\u006ci\""),
      "{}",
  };
  const std::string single = encode_served_maps({{map_at(1)}});
  for (const std::string& text : texts) {
    ASSERT_TRUE(parse_served_maps(text) || text == "{}") << text;
    std::string kept = text;
    EXPECT_FALSE(append_served_map_json(kept, single, 200, kRecordCapBytes)) << text;
    EXPECT_EQ(kept, text);
  }
  std::string text = laid_out;
  EXPECT_FALSE(append_served_map_json(text, "{}", 200, kRecordCapBytes));
  EXPECT_EQ(text, laid_out);
}

// A compact record cannot be appended to as text, so record_served_map reads it whole and writes
// the three entries anew in its own layout.
TEST(ServedMaps, RecordInAnotherLayoutIsWrittenAnew) {
  TempDir home;
  const ServedMaps before{{map_at(1), map_at(2)}};
  const auto path = served_maps_path(kClient, kSession);
  testing::put(path, json::dump_compact(Json::parse(encode_served_maps(before))));
  record_served_map(kClient, kSession, "mcp", one_channel_map());
  const auto maps = recorded();
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(testing::slurp(path), encode_served_maps({maps}));
}

// A map with more sessions than the hashes of a record file can hold (a
// home of 200 channels of 2,000 sessions makes one) is not recorded, and the
// record holds what it held: written, it would be a record nobody reads.
TEST(ServedMaps, MapTooLargeForARecordFileIsNotRecorded) {
  TempDir home;
  record_served_map(kClient, kSession, "cli", one_channel_map());
  const auto path = served_maps_path(kClient, kSession);
  const std::string before = testing::slurp(path);

  const std::size_t sessions = kRecordCapBytes / 64 + 1;  // each hash alone is 64 bytes
  NavigationMap wide;
  wide.channels.push_back({{{"id", "c1"}}, {}});
  wide.channels[0].sessions.resize(sessions);
  for (std::size_t i = 0; i < sessions; ++i) wide.channels[0].sessions[i].path = std::to_string(i);
  // A map whose hashes alone exceed the cap is dropped before writing, so the record stays
  // byte-for-byte as it was.
  record_served_map(kClient, kSession, "mcp", wide);
  EXPECT_TRUE(testing::slurp(path) == before);
  EXPECT_EQ(recorded().size(), 1u);

  ServedMap alone = map_at(1);
  alone.path_hashes.assign(sessions, std::string(64, 'a'));
  // write_served_maps also refuses a single entry that cannot fit, returning false and leaving the
  // file unchanged.
  EXPECT_FALSE(write_served_maps(path, ServedMaps{{alone}}));
  EXPECT_TRUE(testing::slurp(path) == before);
}

// Writing 150 entries of about 170 KB drops the oldest until the text fits, leaving the file
// within a tenth of the cap.
TEST(ServedMaps, RecordTooLargeForAFileDropsItsOldestMaps) {
  TempDir home;
  ServedMaps huge;
  ServedMap wide = map_at(1);
  wide.path_hashes.assign(2000, std::string(64, 'a'));  // about 170 KB an entry
  for (int i = 0; i < 150; ++i) huge.maps.push_back(wide);
  const auto path = served_maps_path(kClient, kSession);
  ASSERT_TRUE(write_served_maps(path, huge));
  const auto size = std::filesystem::file_size(path);
  EXPECT_LE(size, kRecordCapBytes);
  EXPECT_GT(size, kRecordCapBytes * 9 / 10);
  const auto kept = recorded().size();
  EXPECT_GT(kept, 50u);
  EXPECT_LT(kept, 150u);
  // As few as will do: one more would not fit.
  EXPECT_GT(size + encode_served_maps({{wide}}).size() - kServedMapsHead.size() - kServedMapsTail.size() + 1,
            kRecordCapBytes);
}

}  // namespace
}  // namespace korvel::served_maps_test
