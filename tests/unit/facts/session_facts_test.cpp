/*
 * Checks that session facts survive a parse and write cycle. parse_session_facts returns either an
 * error text or an optional facts value; JSON null gives an empty optional rather than an error.
 * session_facts_json writes every field in declaration order, with nulls and zeros standing in for
 * absent values. The environment helpers cover the nested object: environment_json keeps
 * declaration order, and environment_value gives a generic object with sorted keys.
 */
#include "facts/session_facts.hpp"

#include <gtest/gtest.h>

#include "facts/facts_values.hpp"

namespace korvel {
namespace {

// Expected output for "{}": every field is written, optional ones as null and counters as zero, in
// declaration order.
constexpr const char* kAllNullsAndZeros =
    R"({"started_at":null,"last_activity_at":null,"size_bytes":0,"record_count":0,"source_title":null,)"
    R"("environment":null,"korvel_actions":0,"doorway_calls":0,"consultations":0,)"
    R"("unprompted_consultations":0,"prompted_consultations":0,"human_korvel_mentions":0,"compactions":0})";

// A failed parse is recorded as a test failure, and the empty string it returns makes the
// comparison fail too.
std::string rewrite(std::string_view text) {
  auto facts = parse_session_facts(text);
  EXPECT_TRUE(facts) << text;
  return facts ? json::dump_compact(session_facts_json(*facts)) : std::string();
}

// "{}" yields default-constructed facts; "null" parses successfully but holds no facts, and
// writing that empty value gives back "null".
TEST(SessionFacts, EmptyObjectAndNull) {
  auto empty = parse_session_facts("{}");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, SessionFacts{});
  EXPECT_EQ(rewrite("{}"), kAllNullsAndZeros);

  auto null = parse_session_facts("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  EXPECT_EQ(rewrite("null"), "null");
}

// 18446744073709551615 is the largest u64, so size_bytes must keep its full 64-bit range;
// non-ASCII text and the nested environment must also come back byte for byte.
TEST(SessionFacts, RoundTripKeepsDeclarationOrder) {
  const std::string full =
      R"({"started_at":"2025-01-02T03:04:05Z","last_activity_at":"2025-01-02T04:00:00Z","size_bytes":18446744073709551615,)"
      R"("record_count":3,"source_title":"Ünïcode title","environment":{"cwd":"/w","repository_root":null,)"
      R"("git_branch":"main","worktree_path":"/t"},"korvel_actions":5,"doorway_calls":2,"consultations":3,)"
      R"("unprompted_consultations":1,"prompted_consultations":2,"human_korvel_mentions":4,"compactions":1})";
  EXPECT_EQ(rewrite(full), full);
}

// Unknown keys may hold nested arrays and objects; the parser skips them whole and the writer
// never emits them.
TEST(SessionFacts, UnknownKeysSkippedAndDropped) {
  auto f = parse_session_facts(R"({"extra":{"a":[1,{"b":2}]},"record_count":3})");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->record_count, 3u);
  EXPECT_EQ(json::dump_compact(session_facts_json(*f)).find("extra"), std::string::npos);
}

// korvel_actions exceeds doorway_calls plus consultations here, yet parsing succeeds: only types
// are checked, not relations between counts.
TEST(SessionFacts, InvariantsNotEnforced) {
  auto f = parse_session_facts(R"({"korvel_actions":9,"doorway_calls":1,"consultations":1})");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->korvel_actions, 9u);
}

TEST(SessionFacts, UnreadableRecords) {
  struct Case {
    const char* text;
    const char* message;  // substring of the error
  };
  // Each case must fail with an error containing the substring. Duplicate keys are refused at both
  // levels. Negatives, fractions, 2.0, numeric strings and 2^64 are all refused as u64. The empty
  // substring in the trailing-data case only requires a failure.
  const Case cases[] = {
      {R"({"compactions":1,"compactions":2})", "duplicate key \"compactions\""},
      {R"({"size_bytes":-1})", "expected u64"},
      {R"({"size_bytes":1.5})", "expected u64"},
      {R"({"record_count":2.0})", "expected u64"},
      {R"({"record_count":"3"})", "expected u64"},
      {R"({"doorway_calls":18446744073709551616})", "expected u64"},
      {R"({"started_at":3})", "expected a string"},
      {R"([])", "expected struct SessionFacts"},
      {R"("x")", "expected struct SessionFacts"},
      {R"({"environment":[]})", "expected struct Environment"},
      {R"({"environment":{"cwd":1}})", "expected a string"},
      {R"({"environment":{"cwd":"a","cwd":"b"}})", "duplicate key \"cwd\""},
      {R"({} x)", ""},
  };
  for (const auto& c : cases) {
    auto f = parse_session_facts(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_NE(f.error().find(c.message), std::string::npos) << c.text << " -> " << f.error();
  }
}

// Unknown environment keys are ignored and missing ones stay unset; an empty environment object
// still yields an environment, written with four nulls.
TEST(SessionFacts, EnvironmentReading) {
  auto f = parse_session_facts(R"({"environment":{"cwd":"/w","other":true}})");
  ASSERT_TRUE(f && *f && (*f)->environment);
  EXPECT_EQ((*f)->environment->cwd, "/w");
  EXPECT_FALSE((*f)->environment->git_branch);

  auto empty = parse_session_facts(R"({"environment":{}})");
  ASSERT_TRUE(empty && *empty && (*empty)->environment);
  EXPECT_EQ(json::dump_compact(environment_json((*empty)->environment)),
            R"({"cwd":null,"repository_root":null,"git_branch":null,"worktree_path":null})");

  // environment_from_json also works on an already parsed Json value, and an explicit null leaves
  // the field unset.
  auto direct = environment_from_json(Json::parse(R"({"git_branch":"x","worktree_path":null})"));
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*direct)->git_branch, "x");
  EXPECT_FALSE((*direct)->worktree_path);
}

// Unlike environment_json, environment_value orders keys alphabetically, so git_branch comes
// before repository_root.
TEST(SessionFacts, EnvironmentValueIsSortedGenericObject) {
  EXPECT_TRUE(environment_value(std::nullopt).is_null());
  Environment env;
  env.cwd = "/w";
  EXPECT_EQ(json::dump_compact(environment_value(env)),
            R"({"cwd":"/w","git_branch":null,"repository_root":null,"worktree_path":null})");
}

}  // namespace
}  // namespace korvel
