/*
 * Checks the ASCII helpers against tables: trim drops only ASCII white space at the ends,
 * json_plain accepts only printable ASCII other than quote and backslash, and lower changes only A
 * to Z, both on strings and on a single character.
 */
#include "util/ascii.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace korvel {
namespace {

TEST(AsciiTest, TrimDropsWhiteSpaceAtBothEndsOnly) {
  // A control byte and non-ASCII bytes are not white space, so they survive at either end.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"  a b \r\n", "a b"},
      {"\tvalue", "value"},
      {"x\x01", "x\x01"},
      {"\xc2\xa0y\xc2\xa0", "\xc2\xa0y\xc2\xa0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ascii::trim(in), out) << in;
}

TEST(AsciiTest, JsonPlainIsPrintableAsciiWithoutQuoteOrBackslash) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {" ~0123456789abcdef/#{}", true},
      {std::string_view("a\0b", 3), false},
      {"tab\there", false},
      {"\x1f", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
      {"say \"hi\"", false},
      {"back\\slash", false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"", false},  // past one vector
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(ascii::json_plain(text), plain) << text;
}

TEST(AsciiTest, LowerChangesOnlyAsciiCapitals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"HTTPS://Host:443", "https://host:443"},
      {"@[`{", "@[`{"},  // the bytes either side of A-Z and a-z
      {"ÃTÃ©", "ÃtÃ©"},
  };
  // Non-ASCII bytes pass through untouched, as do the bytes just outside both letter ranges.
  for (const auto& [in, out] : cases) EXPECT_EQ(ascii::lower(in), out) << in;
  EXPECT_EQ(ascii::lower('Q'), 'q');
}

}  // namespace
}  // namespace korvel
