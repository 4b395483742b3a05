/*
 * Tests how errors map to a class word plus an optional code. classify_error_text parses markers
 * such as "(HTTP n)", "[code X]" and "[error X]" and recognises network and local-io wording.
 * classify_error decides from the CommandError variant and its attached ApiCause and ignores the
 * wording. ApiCause::refused keeps a code only when it is a word of at most 40 characters, and
 * error_class_name passes listed class words through and maps anything else to "other".
 */
#include "foundation/error_class.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using std::nullopt;
using Code = std::optional<std::string>;

// Timeout wording after "network error:" gives "timeout", and other network text gives "network".
// "[code]" gives rpc but keeps only some codes: "pgrst116" and "2350" lose theirs. "[error]" gives
// storage, mapping unknown names to "other", and falls back to http when the name has spaces. An
// empty or 41-character code falls back to http with its status. Statuses 401 and 403 become
// denied, 42 stays http with no code, "+404" parses, and out-of-range, negative, empty or unclosed
// statuses give "other".
TEST(ClassifyErrorText, Table) {
  struct Case {
    std::string text;
    std::string cls;
    Code code;
  } cases[] = {
      {"request failed: network error: operation timed out", "timeout", nullopt},
      {"network error: connection refused", "network", nullopt},
      {"x network error: read timeout", "timeout", nullopt},
      {"insert failed (HTTP 409) [code 23505]", "rpc", "23505"},
      {"x (HTTP 406) [code PGRST116]", "rpc", "PGRST116"},
      {"x (HTTP 406) [code pgrst116]", "rpc", nullopt},
      {"x (HTTP 400) [code 2350]", "rpc", nullopt},
      {"x (HTTP 400) [code PL001]", "rpc", "PL001"},
      {"object missing (HTTP 404) [error NoSuchKey]", "storage", "NoSuchKey"},
      {"object missing (HTTP 404) [error Weird_Thing]", "storage", "other"},
      {"object missing (HTTP 404) [error no such key]", "http", "404"},
      {"x (HTTP 400) [code ]", "http", "400"},
      {"x (HTTP 400) [code " + std::string(41, 'A') + "]", "http", "400"},
      {"x [code " + std::string(40, 'A') + "]", "rpc", nullopt},
      {"forbidden (HTTP 403)", "denied", "403"},
      {"no token (HTTP 401)", "denied", "401"},
      {"(HTTP 42)", "http", nullopt},
      {"(HTTP +404)", "http", "404"},
      {"(HTTP 65536)", "other", nullopt},
      {"(HTTP -1)", "other", nullopt},
      {"(HTTP )", "other", nullopt},
      {"(HTTP 500", "other", nullopt},
      {"read /x/y: permission denied", "local_io", nullopt},
      {"materialize x", "local_io", nullopt},
      {"state: broken", "local_io", nullopt},
      {"reading /x", "other", nullopt},
      {"materialize", "other", nullopt},
      {"", "other", nullopt},
  };
  for (const auto& c : cases) {
    ErrorClass got = classify_error_text(c.text);
    EXPECT_EQ(got.cls, c.cls) << c.text;
    EXPECT_EQ(got.code, c.code) << c.text;
  }
}

// Usage and auth errors, and api errors without a cause, are "other" whatever their text says. A
// 403 raised as api is "http"; only the denied variant gives "denied". Transfer errors pass their
// Fault class and code through, and other-kind errors become local_io.
TEST(ClassifyError, ByVariant) {
  using Member = ApiCause::Member;
  ApiCause timed_out, failed;
  timed_out.network = ApiCause::Network::TimedOut;
  failed.network = ApiCause::Network::Failed;
  struct Case {
    CommandError error;
    std::string cls;
    Code code;
  } cases[] = {
      {CommandError::usage("x (HTTP 404)"), "other", nullopt},
      {CommandError::auth("bad (HTTP 400)"), "other", nullopt},
      {CommandError::api("request failed: network error: operation timed out"), "other", nullopt},
      {CommandError::api("network error: operation timed out", timed_out), "timeout", nullopt},
      {CommandError::api("network error: refused", failed), "network", nullopt},
      {CommandError::api("forbidden (HTTP 403)", ApiCause::refused(403)), "http", "403"},
      {CommandError::api("dup (HTTP 409) [code 23505]", ApiCause::refused(409, Member::Code, "23505")), "rpc",
       "23505"},
      {CommandError::api("x (HTTP 406) [code pgrst116]", ApiCause::refused(406, Member::Code, "pgrst116")),
       "rpc", nullopt},
      {CommandError::api("gone (HTTP 404) [error NoSuchKey]",
                         ApiCause::refused(404, Member::Error, "NoSuchKey")),
       "storage", "NoSuchKey"},
      {CommandError::api("odd (HTTP 404) [error Weird]", ApiCause::refused(404, Member::Error, "Weird")),
       "storage", "other"},
      {CommandError::api("(HTTP 42)", ApiCause::refused(42)), "http", nullopt},
      {CommandError::api("strange"), "other", nullopt},
      // The text never decides: an error built without a cause is "other"
      // whatever its words say.
      {CommandError::api("network error: x (HTTP 409) [code 23505]"), "other", nullopt},
      {CommandError::denied("forbidden (HTTP 403)", ApiCause::refused(403)), "denied", "403"},
      {CommandError::denied("forbidden (HTTP 403)"), "denied", nullopt},
      {CommandError::denied("no rights"), "denied", nullopt},
      {CommandError::not_logged_in("Not logged in."), "not_logged_in", nullopt},
      {CommandError::transfer({"m", "http", "429"}), "http", "429"},
      {CommandError::transfer({"m", "timeout", "header"}), "timeout", "header"},
      {CommandError::transfer({"m", "network", nullopt}), "network", nullopt},
      {CommandError::other("disk"), "local_io", nullopt},
  };
  for (const auto& c : cases) {
    ErrorClass got = classify_error(c.error);
    EXPECT_EQ(got.cls, c.cls) << c.error.text();
    EXPECT_EQ(got.code, c.code) << c.error.text();
  }
}

// A refused answer's cause keeps only a code the error text would show.
TEST(ApiCause, RefusedKeepsOnlyCodeWords) {
  using Member = ApiCause::Member;
  // 40 and 41 characters sit on either side of the length limit: 40 keeps the code, 41 drops it.
  const std::string c40(40, 'C'), c41(41, 'C');
  struct Case {
    Member member;
    std::string code;
    Member kept;
  } cases[] = {
      {Member::Code, "23505", Member::Code}, {Member::Error, "No_Such_Key", Member::Error},
      {Member::Code, c40, Member::Code},     {Member::Code, c41, Member::None},
      {Member::Code, "", Member::None},      {Member::Error, "a.b", Member::None},
      {Member::Code, "a b", Member::None},   {Member::Error, "\u00e9", Member::None},
      {Member::None, "X", Member::None},
  };
  for (const auto& c : cases) {
    // The HTTP status is kept whether or not the code survives.
    ApiCause cause = ApiCause::refused(500, c.member, c.code);
    EXPECT_EQ(cause.http_status, 500) << c.code;
    EXPECT_EQ(cause.member, c.kept) << c.code;
    // A dropped code also empties the string, so member and code never disagree.
    EXPECT_EQ(cause.code, c.kept == Member::None ? "" : c.code) << c.code;
  }
}

// Matching is exact and case-sensitive; "none" is a listed word, while "reset" is not.
TEST(ErrorClassName, KnownWordsOnly) {
  for (std::string_view w :
       {"network", "timeout", "rpc", "storage", "denied", "http", "not_logged_in", "local_io", "none"})
    EXPECT_EQ(error_class_name(w), w);
  EXPECT_EQ(error_class_name("Network"), "other");
  EXPECT_EQ(error_class_name(""), "other");
  EXPECT_EQ(error_class_name("reset"), "other");
}

}  // namespace
}  // namespace korvel
