/*
 * Table-tests invitation_token, which takes either an accept URL or a bare token and returns the
 * token, or refuses the input with a Usage error. Each case pairs an input with the token it
 * should yield or with the exact error text it should produce.
 */
#include "admin/accept.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

constexpr const char* kNoToken =
    "That accept URL has no invitation token (`?t=…`). Use the exact link from your invitation.";

TEST(InvitationToken, Table) {
  struct Case {
    std::string text;
    // An empty token marks a case that must fail. The expected error text is then held in error.
    std::string token;  // empty: refused with error
    std::string error;
  } cases[] = {
      {"https://k.example/accept?t=abc", "abc", ""},
      {" \t https://k.example/accept?t=abc\n ", "abc", ""},
      {"https://k.example/accept?x=1&t=abc&t=def", "abc", ""},
      {"https://k.example/accept?t=a%2Bb+c%3D", "a+b c=", ""},
      {"korvel://accept?t=-xyz", "-xyz", ""},
      {"-bare_token", "-bare_token", ""},
      {"  bare  ", "bare", ""},
      {"http://x.example/a?x=1&t=", "", kNoToken},
      {"http://x.example/a?t=&t=abc", "", kNoToken},  // the first t decides
      {"http://x.example/a?x=1", "", kNoToken},
      {"http://x.example/a", "", kNoToken},
      {"http://x.example/a?T=abc", "", kNoToken},
      {"http://[x/?t=abc", "", "That does not look like a valid accept URL."},
      {"://?t=abc", "", "That does not look like a valid accept URL."},
  };
  // The cases show several rules. Surrounding whitespace is trimmed. Percent escapes decode, and
  // '+' becomes a space, so a%2Bb+c%3D gives "a+b c=". Only the first lowercase t parameter
  // counts. Input that is not in URL form is taken whole as the token.
  for (const auto& c : cases) {
    auto token = invitation_token(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(token) << c.text << ": " << token.error().text();
      EXPECT_EQ(*token, c.token) << c.text;
    } else {
      ASSERT_FALSE(token) << c.text;
      EXPECT_EQ(token.error().kind, ErrorKind::Usage);
      EXPECT_EQ(token.error().text(), c.error) << c.text;
    }
  }
  // Whitespace-only input counts as empty. Only the start and end of its message are checked,
  // which leaves the example command in the middle unpinned.
  auto empty = invitation_token(" \n");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with(
      "No invitation URL or token given. Pass the accept URL from your invitation email, e.g. `korvel accept '"));
  EXPECT_TRUE(empty.error().text().ends_with("?t=…'`."));
}

}  // namespace
}  // namespace korvel
