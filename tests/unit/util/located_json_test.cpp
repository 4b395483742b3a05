/*
 * Tests the position helpers and parse_located. parse_located parses text while remembering the
 * byte offset at which each value ended. It reports a failure as a kind, a message, the JSON
 * Pointer of the enclosing object and the count of bytes read. Offsets are looked up by value
 * identity, so a copy has none.
 */
#include "util/located_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvel {
namespace {

TEST(LocatedJson, PositionAfterCountsLinesAndTheBytesOnTheLast) {
  const struct {
    std::string_view text;
    std::size_t read;
    std::size_t line, column;
  } cases[] = {
      {"", 0, 1, 0},      {"abc", 2, 1, 2},   {"abc", 9, 1, 3},     {"a\nbc", 1, 1, 1},
      {"a\nbc", 2, 2, 0}, {"a\nbc", 4, 2, 2}, {"\n\n\nx", 4, 4, 1},
  };
  for (const auto& c : cases) {
    const TextPosition p = position_after(c.text, c.read);
    EXPECT_EQ(std::pair(p.line, p.column), std::pair(c.line, c.column)) << c.text << " " << c.read;
  }
  EXPECT_EQ(at_line_column({3, 7}), " at line 3 column 7");
}

// Each value's end is the count of bytes the parser had taken when it was
// complete; a number's includes the byte that ended it.
TEST(LocatedJson, KnowsWhereEachValueEnds) {
  const std::string text = "{\"a\": [1, \"xy\", {\"b\": null}],\n \"c/d\": true}";
  auto parsed = parse_located(text);
  ASSERT_TRUE(parsed);
  LocatedJson doc = std::move(*parsed);  // values keep their places when the whole moves
  const Json& v = doc.value();
  const Json& a = v["a"];
  EXPECT_EQ(doc.end_of(v), text.size());
  EXPECT_EQ(doc.end_of(a), text.find(']') + 1);
  // The number 1 is complete only once the comma is read, so its end is one past the comma.
  EXPECT_EQ(doc.end_of(a[0]), text.find(',') + 1);
  EXPECT_EQ(doc.end_of(a[1]), text.find("xy") + 3);
  EXPECT_EQ(doc.end_of(a[2]["b"]), text.find("null") + 4);
  EXPECT_EQ(doc.end_of(v["c/d"]), text.find("true") + 4);
  // A copy is not a value inside doc, so end_of finds no place for it and returns 0.
  const Json elsewhere = v;
  EXPECT_EQ(doc.end_of(elsewhere), 0u);

  // A field reader's problem: a mistyped member's own end, else the record's.
  EXPECT_EQ(doc.end_of_problem(v, "invalid type for field `a`"), doc.end_of(a));
  EXPECT_EQ(doc.end_of_problem(v, "missing field `a`"), doc.end_of(v));
  EXPECT_EQ(doc.end_of_problem(a[1], "invalid type for field `a`"), doc.end_of(a[1]));
}

// read is the byte count when the problem was found; in {"a":1,"a":2} the second key closes at
// byte 10. object is the enclosing object's JSON Pointer, with the slash in x/y escaped as ~1.
TEST(LocatedJson, ProblemsSayWhatWhereAndInWhichObject) {
  using Kind = JsonTextProblem::Kind;
  const struct {
    std::string text;
    Kind kind;
    std::string message;  // its start
    std::string object;
    std::size_t read;
  } cases[] = {
      {R"({"a":1,"a":2})", Kind::Duplicate, "duplicate field `a`", "", 10},
      {R"({"x/y":{"k":[{"z":1,"z":1}]}})", Kind::Duplicate, "duplicate field `z`", "/x~1y/k/0", 23},
      // The first problem in the text wins.
      {R"({"a":1,"a":1e999})", Kind::Duplicate, "duplicate field `a`", "", 10},
      {R"({"a":1e999,"a":1})", Kind::Syntax, "[json.exception.out_of_range.406] number overflow", "", 10},
      {"{\"a\":\n{\"b\":}}", Kind::Syntax, "syntax error while parsing value", "/a", 12},
      {"[1] x", Kind::Syntax, "syntax error while parsing value", "", 5},
      {"", Kind::Syntax, "syntax error while parsing value", "", 1},
      {std::string(600, '[') + std::string(600, ']'), Kind::TooDeep, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse_located(c.text);
    ASSERT_FALSE(parsed);
    const JsonTextProblem& p = parsed.error();
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_TRUE(p.message.starts_with(c.message)) << p.message;
    // Messages keep the library's detail but never carry a parse error prefix.
    EXPECT_EQ(p.message.find("parse error"), std::string::npos) << p.message;
    EXPECT_EQ(p.object, c.object);
    EXPECT_EQ(p.read, c.read);
  }
}

}  // namespace
}  // namespace korvel
