/*
 * Tests check_channel_intent, which trims an intent and bounds its length. It returns the trimmed
 * text, or a Usage error naming the length it measured.
 */
#include "admin/channels.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Builds strings from a multibyte piece so that the byte length exceeds the character count.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CheckChannelIntent, TrimsAndBoundsByCharacters) {
  const std::string required =
      "An intent is required: one or two sentences, in your own words, on what this channel is for — e.g. --intent \"Voicebot delivery: decisions, blockers, and what changed.\"";
  struct Case {
    std::string text;
    std::string result;  // the intent, or the Usage message
    bool ok;
  } cases[] = {
      {"  Team dev work  ", "Team dev work", true},
      {"\t\xE3\x80\x80"
       "Wide space\xC2\xA0\n",
       "Wide space", true},  // U+3000 and U+00A0 trimmed too
      {"inner  spaces\tstay", "inner  spaces\tstay", true},
      {"", required, false},
      {" \t \r\n", required, false},
      {repeated("a", 500), repeated("a", 500), true},
      {repeated("a", 501), "The intent is 501 characters; keep it to 500 or fewer.", false},
      {repeated("\xC3\xA9", 500), repeated("\xC3\xA9", 500), true},
      {" " + repeated("\xF0\x9F\x98\x80", 501) + " ",
       "The intent is 501 characters; keep it to 500 or fewer.", false},
  };
  // Five hundred "é" is 1000 bytes and passes. 501 emoji wrapped in spaces report "501 characters"
  // after trimming. The bound is therefore on characters, not bytes, and it applies after
  // trimming. U+3000 and U+00A0 are trimmed along with ASCII whitespace.
  for (const auto& c : cases) {
    auto r = check_channel_intent(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::Usage);
      EXPECT_EQ(r.error().text(), c.result);
    }
  }
}

}  // namespace
}  // namespace korvel
