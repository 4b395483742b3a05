/*
 * Tests the line-delimited JSON reader. parse_jsonl_line accepts a line only when it holds exactly
 * one well-formed value, with spaces, tabs or a CR around it. read_jsonl_values passes each such
 * value of a regular file to a callback in file order. jsonl_tail and last_jsonl_value read from
 * the end and must agree with it.
 */
#include "metrics/jsonl_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::TempDir;

// Collects every value passed to the callback, in order, and forwards must_hold unchanged.
std::vector<Json> values_of(const std::filesystem::path& path, std::string_view must_hold = {}) {
  std::vector<Json> out;
  read_jsonl_values(
      path, [&](Json&& value) { out.push_back(std::move(value)); }, must_hold);
  return out;
}

// Blank text, two values, trailing text, a cut-off value, an invalid byte or a NUL after the value
// give nothing.
TEST(ParseJsonlLine, OneValueWithWhiteSpaceAround) {
  struct Case {
    std::string line;
    std::optional<Json> want;
  } cases[] = {
      {R"({"a":1})", Json{{"a", 1}}},
      {" \t{\"a\":1}\r", Json{{"a", 1}}},
      {"42", Json(42)},
      {R"("text")", Json("text")},
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {R"({"a":1}{"b":2})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":)", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      {std::string("{\"a\":1}\0{", 9), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jsonl_line(c.line), c.want) << c.line;
}

TEST(ReadJsonlValues, SkipsWhatIsNoValueAndReadsTheLastLineWithoutLineFeed) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  // The padding alone is kMaxJsonlLineBytes, so with the wrapper the line is ten bytes over the
  // limit.
  const std::string huge = "{\"pad\":\"" + std::string(kMaxJsonlLineBytes, 'x') + "\"}";
  put(path,
      "{\"n\":1}\r\n"
      "\n"
      "{\"n\":\n"           // torn
      "{\"n\":\"\xc3\"}\n"  // not UTF-8
          + huge +
          "\n"
          "7\n"
          "{\"n\":2}{\"n\":3}\n"
          "{\"n\":4}");
  // The survivors are the CRLF-ended first line, 7, and the last line despite its missing line
  // feed; the torn line is not joined to the next one.
  EXPECT_EQ(values_of(path), (std::vector<Json>{Json{{"n", 1}}, Json(7), Json{{"n", 4}}}));

  put(path, "{\"n\":1}\n" + huge);  // an overlong last line is dropped too
  EXPECT_EQ(values_of(path), (std::vector<Json>{Json{{"n", 1}}}));
}

TEST(ReadJsonlValues, NothingFromWhatIsNotARegularFile) {
  TempDir dir;
  EXPECT_TRUE(values_of(dir.path() / "missing.jsonl").empty());
  EXPECT_TRUE(values_of(dir.path()).empty());
  put(dir.path() / "real.jsonl", "1\n");
  std::filesystem::create_symlink(dir.path() / "real.jsonl", dir.path() / "link.jsonl");
  EXPECT_TRUE(values_of(dir.path() / "link.jsonl").empty());
}

TEST(ReadJsonlValues, MustHoldPassesOverLinesThatCannotMatch) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  put(path,
      "{\"event\":\"refresh\"}\n"
      "{\"event\":\"open\"}\n"
      "{\"event\":\"\\u006fpen\"}\n"
      "{\"event\":\"opened\"}\n");
  // Lines lacking the quoted word are skipped, except the one writing the o as a unicode escape,
  // which still yields its decoded value.
  EXPECT_EQ(values_of(path, "\"open\""),
            (std::vector<Json>{Json{{"event", "open"}}, Json{{"event", "open"}}}));
}

TEST(JsonlTail, LastValuesOldestFirst) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  std::string text;
  for (int i = 0; i < 10; ++i) text += std::to_string(i) + "\nnot json\n";
  put(path, text);
  // Unparseable lines are skipped, so the last three values are 7, 8 and 9, returned oldest first.
  EXPECT_EQ(jsonl_tail(path, 3), (std::vector<Json>{7, 8, 9}));
  EXPECT_EQ(jsonl_tail(path, 20).size(), 10u);
  EXPECT_TRUE(jsonl_tail(path, 0).empty());
  EXPECT_EQ(last_jsonl_value(path), Json(9));
  put(path, "torn {\n");
  EXPECT_EQ(last_jsonl_value(path), std::nullopt);
  EXPECT_TRUE(jsonl_tail(path, 3).empty());
}

// The tail reads from the end in chunks: lines across chunk boundaries, an
// overlong line between others, CRLF, bad bytes and a torn end give what
// the forward reader gives.
TEST(JsonlTail, SameValuesAsReadingForward) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  std::string text;
  // Padding of i % 97 bytes varies the line lengths so lines straddle chunk boundaries at many
  // offsets; every seventh line ends in CRLF.
  for (int i = 0; i < 3000; ++i) {
    text += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
            std::string(static_cast<std::size_t>(i % 97), 'p') + "\"}";
    text += i % 7 == 0 ? "\r\n" : "\n";
    if (i == 1000) text += "[\"" + std::string(kMaxJsonlLineBytes, 'x') + "\"]\n";
    if (i == 2000) text += "{\"bad\":\"\xff\"}\n\n";
  }
  text += "{\"torn\":";
  put(path, text);
  const std::vector<Json> all = values_of(path);
  // All the extra lines are dropped.
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(jsonl_tail(path, 5000), all);
  EXPECT_EQ(jsonl_tail(path, 2500), std::vector<Json>(all.end() - 2500, all.end()));
  EXPECT_EQ(last_jsonl_value(path), all.back());
}

}  // namespace
}  // namespace korvel
