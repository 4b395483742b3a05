/*
 * Checks two text renderers on byte tables. display_text keeps tab and valid UTF-8 but turns each
 * control character, each bidirectional control and each byte outside a well-formed sequence into
 * one replacement sequence r. quote_text instead wraps text in double quotes, escapes such
 * characters and shows malformed bytes as \x escapes.
 */
#include "util/display.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(DisplayText, ReplacesControlsAndBidiButKeepsText) {
  // r stands in for one code point or one stray byte, so two stray bytes give r + r.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"acme", "acme"},
      {"tab\there", "tab\there"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"\x1b[31mred", r + "[31mred"},
      {"bell\x07", "bell" + r},
      {"line\nbreak\r", "line" + r + "break" + r},
      {std::string("nul\0x", 5), "nul" + r + "x"},
      {"del\x7f", "del" + r},
      {"csi\xC2\x9B", "csi" + r},                                // U+009B
      {"\xD8\x9C", r},                                           // U+061C
      {"\xE2\x80\x8E\xE2\x80\x8F", r + r},                       // U+200E, U+200F
      {"\xE2\x80\xAA\xE2\x80\xAE", r + r},                       // U+202A, U+202E
      {"\xE2\x81\xA6\xE2\x81\xA9", r + r},                       // U+2066, U+2069
      {"\xE2\x80\xAF\xE2\x81\xAA", "\xE2\x80\xAF\xE2\x81\xAA"},  // neighbours stay
      {"bad\xff\x9b", "bad" + r + r},                            // raw bytes, not UTF-8
  };
  // Only the control introducer is replaced, so the printable tail of an escape sequence, such as
  // "[31m", stays visible.
  for (const auto& c : cases) EXPECT_EQ(display_text(c.in), c.out) << c.in;
}

TEST(QuoteText, Escapes) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"acme", "\"acme\""},
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"été ✓", "\"été ✓\""},
      // Bytes of no well-formed sequence are shown as bytes, never decoded:
      // overlong forms of '"', NUL and '/', encoded surrogates, beyond U+10FFFF.
      {"\xc0\xa2", "\"\\xc0\\xa2\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
      {"\xf0\x80\x80\xaf", "\"\\xf0\\x80\\x80\\xaf\""},
      {"a\xed\xa0\x80"
       "b",
       "\"a\\xed\\xa0\\x80b\""},
      {"\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"bad\xff\x9b\xe2\x82", "\"bad\\xff\\x9b\\xe2\\x82\""},
      {"\xed\x9f\xbf\xef\xbf\xbd", "\"\xed\x9f\xbf\xef\xbf\xbd\""},  // U+D7FF, U+FFFD stay
      {"\xe2\x80\xae", "\"\\u{202e}\""},                             // a bidirectional control
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace korvel
