/*
 * Checks the JSON helpers: strict parsing that refuses duplicate keys, trailing text, NUL bytes
 * and deep nesting; integer and float typing; byte-exact float output; sorted versus declared key
 * order; chunked writers that match the whole dumps; and accessors that fall back instead of
 * throwing.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Only a repeat inside one object counts. The checks cover objects nested in objects, objects
// inside arrays, and parse_ordered as well as parse.
TEST(Json, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(json::parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse(R"({"x":{"b":1,"b":1}})"));
  EXPECT_FALSE(json::parse_ordered(R"([{"k":1,"k":1}])"));
  // The same key in sibling objects is fine.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(json::parse(R"({"a":{"a":1}})"));
}

TEST(Json, RefusesTrailingTextAndBadInput) {
  // Refused in turn: text after the value, a second value, empty input, a missing member value, a
  // 0xff byte inside a string, and a trailing comma. Surrounding whitespace alone is accepted.
  for (const char* bad : {"{} x", "{}{}", "1 2", "", "{\"a\":}", "\"\xff\"", "[1,]"})
    EXPECT_FALSE(json::parse(bad)) << bad;
  EXPECT_TRUE(json::parse(" {} \n"));
  // A NUL byte anywhere, after the value included, is refused.
  using namespace std::string_literals;
  // The s suffix keeps each embedded NUL in the std::string; a plain char pointer would stop at
  // the NUL and hide it from the parser.
  for (const std::string& bad : {"{\"k\":1}\0junk"s, "{}\0"s, "{} \0 "s, "\0{}"s, "[\"a\0\"]"s}) {
    EXPECT_FALSE(json::parse(bad)) << bad.size();
    EXPECT_FALSE(json::parse_ordered(bad)) << bad.size();
  }
}

TEST(Json, RefusesNestingDeeperThanTheLimit) {
  // Alternates arrays at even levels and {"k": objects at odd ones, around inner or 1; depth 3
  // gives [{"k":[1]}].
  auto nested = [](int depth, std::string_view inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "1" : inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  // Exactly kMaxNesting levels parse, and one more fails with a message naming 512 levels.
  EXPECT_TRUE(json::parse(nested(json::kMaxNesting)));
  auto deep = json::parse(nested(json::kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 512 levels");
  EXPECT_FALSE(json::parse_ordered(nested(1 << 20)));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(json::parse(nested(json::kMaxNesting, R"("[[\"{{")")));
}

TEST(Json, TellsIntegersFromFloatsOverFullRange) {
  // Both extremes keep exact integer types: the uint64_t maximum as unsigned and the int64_t
  // minimum as signed. 30.0 and 1e2 stay floats although their values are whole.
  auto v = json::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":30.0,"e":1e2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
}

TEST(Json, FloatsRoundTripByteExact) {
  // Output must equal the parsed text byte for byte, keeping the .0 of 30.0 and the exponent form;
  // NaN and infinity print as null.
  for (const char* text : {"30.0", "1e+300", "0.1", "-2.5e-07", "1.7976931348623157e+308"}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::dump_compact(*v), text);
  }
  EXPECT_EQ(json::dump_compact(Json(30.0)), "30.0");
  EXPECT_EQ(json::dump_compact(Json(std::nan(""))), "null");
  EXPECT_EQ(json::dump_compact(Json(INFINITY)), "null");
}

TEST(Json, SortedVersusDeclaredOrder) {
  // Json sorts keys by byte value, so Alpha precedes alpha; OrderedJson keeps the order in which
  // keys were inserted or read.
  Json generic;
  generic["zeta"] = 1;
  generic["Alpha"] = 2;
  generic["alpha"] = 3;
  generic["\xc3\xa9"] = 4;  // bytes above ASCII sort last
  EXPECT_EQ(json::dump_compact(generic), "{\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}");

  OrderedJson record;
  record["zeta"] = 1;
  record["Alpha"] = 2;
  EXPECT_EQ(json::dump_compact(record), R"({"zeta":1,"Alpha":2})");
  EXPECT_EQ(json::dump_pretty(record), "{\n  \"zeta\": 1,\n  \"Alpha\": 2\n}");

  auto reread = json::parse_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(reread);
  EXPECT_EQ(json::dump_compact(*reread), R"({"b":1,"a":2})");
}

TEST(Json, InvalidUtf8IsReplacedOnOutput) {
  Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json::dump_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ChunkedWritersWriteWhatTheWholeWritersWrite) {
  Json big = Json::array();
  for (int i = 0; i < 5000; ++i) big.push_back({{"k\"" + std::to_string(i), std::string(40, 'x')}});
  const Json values[] = {
      Json::object(),
      Json::array(),
      nullptr,
      "plain",
      {{"quote\"back\\slash", "line\nfeed\ttab\x01\x7f"}, {"empty", Json::object()}, {"none", Json::array()}},
      {{"utf8", "caf\u00e9 \u2014 \u2028"},
       {"bad", std::string("a\xff"
                           "b")},
       {"n", {1, -2.5, 1e300}}},
      big,
  };
  for (const Json& v : values) {
    std::string compact, pretty;
    json::write_compact(v, [&](std::string_view chunk) {
      // Each piece stays within kWriteChunk, and the pieces joined must equal dump_compact.
      EXPECT_LE(chunk.size(), json::kWriteChunk);
      compact += chunk;
    });
    // Feeds the pretty text in 7-byte slices, so escapes and multi-byte characters may straddle
    // pieces.
    const auto write_pretty = [&v](const std::function<void(std::string_view)>& piece) {
      const std::string text = json::dump_pretty(v);
      for (std::size_t at = 0; at < text.size(); at += 7) piece(std::string_view(text).substr(at, 7));
    };
    // write_text_as_string must emit the pieces as one quoted, escaped JSON string, identical to
    // dumping the whole pretty text as a string value.
    json::write_text_as_string(write_pretty, [&](std::string_view chunk) { pretty += chunk; });
    EXPECT_EQ(compact, json::dump_compact(v));
    EXPECT_EQ(pretty, json::dump_compact(Json(json::dump_pretty(v))));
  }
}

TEST(Json, LenientAccessors) {
  auto v = json::parse(R"({"s":"x","b":true,"n":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::get_string(*v, "s"), "x");
  // get_string returns the default when the member is not a string, as with the number n; find
  // returns nullptr for a missing key and for a value that is not an object.
  EXPECT_EQ(json::get_string(*v, "n", "d"), "d");
  EXPECT_TRUE(json::get_bool(*v, "b"));
  EXPECT_EQ(json::find(*v, "missing"), nullptr);
  EXPECT_EQ(json::find(Json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace korvel
