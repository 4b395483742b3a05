/*
 * Exercises two ways of reading JSON fields. The lenient json::get_* readers return a default
 * whenever a member is absent or of the wrong kind, or the value is not an object, and never
 * report why. StrictFields wraps one record with a type name, returns empty or zero values on
 * failure and keeps the first problem as its error text. Given a length range, it also reads
 * arrays by position in the order fields are requested.
 */
#include "util/json.hpp"
#include "util/strict_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace korvel {
namespace {

// The parse result is dereferenced unchecked, so every text passed in must parse.
Json parsed(const char* text) { return *json::parse(text); }

// What the lenient reader makes of each member of one object.
TEST(FieldReaders, LenientKinds) {
  const Json row = parsed(R"({"s":"x","e":"","n":null,"t":true,"f":false,"i":7,"neg":-1,"fl":3.0,
    "big":18446744073709551615,"over":18446744073709551616,"ns":"5","a":["a",1,"b"],"o":{"k":"v"}})");
  const Json not_object = parsed(R"(["s",1])");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* key;
    std::string text;
    std::optional<std::string> optional_text;
    std::optional<std::string> nonempty_text;
    bool flag;
    std::uint64_t count;
    double number;
  } cases[] = {
      {"s", "x", "x", "x", false, 0, 0},
      {"e", "", "", std::nullopt, false, 0, 0},
      {"n", "", std::nullopt, std::nullopt, false, 0, 0},
      {"t", "", std::nullopt, std::nullopt, true, 0, 0},
      {"f", "", std::nullopt, std::nullopt, false, 0, 0},
      {"i", "", std::nullopt, std::nullopt, false, 7, 7},
      {"neg", "", std::nullopt, std::nullopt, false, 0, -1},
      {"fl", "", std::nullopt, std::nullopt, false, 0, 3},
      {"big", "", std::nullopt, std::nullopt, false, kMax, 18446744073709551615.0},
      {"over", "", std::nullopt, std::nullopt, false, 0, 18446744073709551616.0},
      {"ns", "5", "5", "5", false, 0, 0},
      {"a", "", std::nullopt, std::nullopt, false, 0, 0},
      {"missing", "", std::nullopt, std::nullopt, false, 0, 0},
  };
  // Only real strings read as text, so "5" stays text and no number becomes one; null is absent
  // for the optional reader; an empty string is absent only for get_nonempty_string; get_count
  // takes only integers from 0 to the uint64 maximum, so -1, 3.0 and the one-past-maximum value
  // read 0; get_number takes any number, including those get_count refuses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(json::get_string(row, c.key), c.text);
    EXPECT_EQ(json::get_optional_string(row, c.key), c.optional_text);
    EXPECT_EQ(json::get_nonempty_string(row, c.key), c.nonempty_text);
    EXPECT_EQ(json::get_bool(row, c.key), c.flag);
    EXPECT_EQ(json::get_count(row, c.key), c.count);
    EXPECT_EQ(json::get_number(row, c.key), c.number);
    // Anything but an object reads as if every key were missing.
    EXPECT_FALSE(json::get_optional_string(not_object, c.key));
    EXPECT_EQ(json::get_count(not_object, c.key), 0u);
  }
  // An explicit default replaces the fallback when the member is null or of another kind.
  EXPECT_EQ(json::get_string(row, "n", "d"), "d");
  EXPECT_TRUE(json::get_bool(row, "s", true));
  EXPECT_EQ(json::get_number(row, "s", 2.5), 2.5);
  // Non-string members of the array are skipped rather than failing the whole list.
  EXPECT_EQ(json::get_string_list(row, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json::get_string_list(row, "o").empty());
  EXPECT_EQ(json::get_string(json::get_object(row, "o"), "k"), "v");
  // Asking for the wrong container kind gives an empty one.
  EXPECT_TRUE(json::get_object(row, "a").empty());
  EXPECT_EQ(json::get_array(row, "a").size(), 3u);
  EXPECT_TRUE(json::get_array(row, "o").empty());
}

// One read of the strict reader on one record: the value it gave, or the
// problem it kept.
TEST(FieldReaders, StrictKinds) {
  using Read = std::function<std::string(StrictFields&)>;
  // std::to_string renders a bool as "1" and a double as "2.000000", which is why expected numbers
  // are built with show too.
  auto show = [](const auto& v) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      return v;
    else
      return std::to_string(v);
  };
  auto text = [](const char* k) { return Read([k](StrictFields& f) { return f.text(k); }); };
  auto u32 = [&](const char* k) {
    return Read([=](StrictFields& f) { return show(f.integer<std::uint32_t>(k)); });
  };
  auto i32 = [&](const char* k) {
    return Read([=](StrictFields& f) { return show(f.integer<std::int32_t>(k)); });
  };
  auto u64 = [&](const char* k) {
    return Read([=](StrictFields& f) { return show(f.integer<std::uint64_t>(k)); });
  };
  auto number = [&](const char* k) { return Read([=](StrictFields& f) { return show(f.number(k)); }); };
  auto flag = [&](const char* k) { return Read([=](StrictFields& f) { return show(f.flag(k)); }); };
  auto texts = [](const char* k) {
    return Read([k](StrictFields& f) {
      std::string joined;
      for (const std::string& t : f.texts(k)) joined += t + ",";
      return joined;
    });
  };
  auto nullable = [](const char* k) {
    return Read([k](StrictFields& f) { return f.nullable_text(k).value_or("(none)"); });
  };
  // Out-of-range integers, floats for integers, null for a required or defaulted field and numbers
  // for flags all report "invalid type"; only an absent member gives "missing field", and the *_or
  // readers and nullable_text accept absence.
  struct Case {
    const char* what;
    const char* record;
    Read read;
    std::string value;  // when the read succeeds
    std::string error;  // else
  } cases[] = {
      {"text", R"({"a":"x"})", text("a"), "x", ""},
      {"missing text", R"({})", text("a"), "", "missing field `a`"},
      {"number for text", R"({"a":1})", text("a"), "", "invalid type for field `a`"},
      {"null for text", R"({"a":null})", text("a"), "", "invalid type for field `a`"},
      {"text_or absent", R"({})", Read([](StrictFields& f) { return f.text_or("a", "d"); }), "d", ""},
      {"text_or null", R"({"a":null})", Read([](StrictFields& f) { return f.text_or("a", "d"); }), "",
       "invalid type for field `a`"},
      {"nullable absent", R"({})", nullable("a"), "(none)", ""},
      {"nullable null", R"({"a":null})", nullable("a"), "(none)", ""},
      {"nullable text", R"({"a":"x"})", nullable("a"), "x", ""},
      {"nullable number", R"({"a":2})", nullable("a"), "", "invalid type for field `a`"},
      {"u32 top", R"({"a":4294967295})", u32("a"), "4294967295", ""},
      {"u32 over", R"({"a":4294967296})", u32("a"), "", "invalid type for field `a`"},
      {"u64 negative", R"({"a":-1})", u64("a"), "", "invalid type for field `a`"},
      {"u64 float", R"({"a":3.0})", u64("a"), "", "invalid type for field `a`"},
      {"u64 top", R"({"a":18446744073709551615})", u64("a"), "18446744073709551615", ""},
      {"i32 bottom", R"({"a":-2147483648})", i32("a"), "-2147483648", ""},
      {"i32 under", R"({"a":-2147483649})", i32("a"), "", "invalid type for field `a`"},
      {"integer_or absent", R"({})",
       Read([&](StrictFields& f) { return show(f.integer_or<std::uint32_t>("a", 9)); }), "9", ""},
      {"integer_or null", R"({"a":null})",
       Read([&](StrictFields& f) { return show(f.integer_or<std::uint32_t>("a", 9)); }), "",
       "invalid type for field `a`"},
      {"number from integer", R"({"a":2})", number("a"), show(2.0), ""},
      {"number from text", R"({"a":"2"})", number("a"), "", "invalid type for field `a`"},
      {"flag", R"({"a":true})", flag("a"), "1", ""},
      {"flag from 1", R"({"a":1})", flag("a"), "", "invalid type for field `a`"},
      {"flag_or absent", R"({})", Read([&](StrictFields& f) { return show(f.flag_or("a", true)); }), "1", ""},
      {"array", R"({"a":{}})", Read([](StrictFields& f) { return f.array("a") ? "yes" : "no"; }), "",
       "invalid type for field `a`"},
      {"array_or_none absent", R"({})",
       Read([](StrictFields& f) { return f.array_or_none("a") ? "yes" : "no"; }), "no", ""},
      {"texts", R"({"a":["x","y"]})", texts("a"), "x,y,", ""},
      {"texts empty", R"({"a":[]})", texts("a"), "", ""},
      {"texts with a number", R"({"a":["x",1]})", texts("a"), "", "invalid type for field `a`"},
      {"texts missing", R"({})", texts("a"), "", "missing field `a`"},
      {"not an object", R"([])", text("a"), "", "invalid type: expected struct R"},
      {"first problem kept", R"({"a":1})", Read([](StrictFields& f) {
         // The read of "b" also fails, as that field is missing, but the error stays the earlier
         // one for "a".
         std::string a = f.text("a");
         return a + f.text("b");
       }),
       "", "invalid type for field `a`"},
      {"nested problem", R"({})", Read([](StrictFields& f) {
         // take unwraps an expected value and, on failure, adopts its error text as the record's
         // problem.
         return f.take(std::expected<std::string, std::string>(std::unexpected("inner")));
       }),
       "", "inner"},
  };
  // Each case builds its own StrictFields, so no problem carries over from one case to the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json record = parsed(c.record);
    // The name "R" appears in the error for a record that is not an object.
    StrictFields f(record, "R");
    // The returned value is compared only when no error was kept, as a failed read's value is not
    // checked.
    std::string value = c.read(f);
    EXPECT_EQ(f.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Records written as arrays are read by position, in reading order.
TEST(FieldReaders, StrictByPosition) {
  struct Case {
    const char* record;
    std::string error;
  } cases[] = {
      {R"(["x",2,true])", ""},
      {R"(["x",2])", ""},  // trailing optional member absent
      {R"({"a":"x","b":2})", ""},
      {R"(["x"])", "invalid length 1 for R"},
      {R"(["x",2,true,4])", "invalid length 4 for R"},
      {R"([2,"x"])", "invalid type for field `a`"},
      {R"("x")", "invalid type: expected struct R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Json record = parsed(c.record);
    // 2 and 3 bound the accepted array length: shorter or longer arrays fail with "invalid
    // length", while objects are still read by name.
    StrictFields f(record, "R", 2, 3);
    std::string a = f.text("a");
    auto b = f.integer<std::uint64_t>("b");
    // The third member is optional, so a two-element array leaves the default.
    bool flagged = f.flag_or("c", false);
    EXPECT_EQ(f.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(a + std::to_string(b), "x2");
    }
    // Only the three-element array ending in true yields true; the four-element one fails on
    // length first, so flag_or returns its default there.
    EXPECT_EQ(flagged, std::string_view(c.record) == R"(["x",2,true])");
  }
}

}  // namespace
}  // namespace korvel
