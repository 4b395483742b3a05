/*
 * Checks that utf8::decode turns bytes into code points and utf8::append turns code points into
 * bytes, with U+FFFD standing in for anything invalid.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Utf8Decode, Table) {
  struct Case {
    std::string bytes;
    std::u32string code_points;
  } cases[] = {
      {"", U""},
      {"a é €𝄞", U"a é €𝄞"},
      {"a\xff"
       "b",
       U"a\uFFFDb"},
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate is not a character
      {"\xc3", U"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode(c.bytes), c.code_points) << c.bytes;
}

TEST(Utf8Append, RoundTripsAndReplaces) {
  std::string out;
  // Iterating the U literal also visits its terminating NUL, hence the NUL added to the expected
  // string.
  for (char32_t cp : U"a é €𝄞") utf8::append(out, cp);
  EXPECT_EQ(out, std::string("a é €𝄞") + '\0');
  std::string bad;
  // A surrogate and a value past the Unicode range each become one U+FFFD.
  utf8::append(bad, 0xD800);
  utf8::append(bad, 0x110000);
  EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace korvel
