/*
 * Tests the lenient JSON readers behind row decoding, and the rules for Retry-After and backoff
 * waits. The json:: getters return a default instead of failing when a field is missing or has
 * another type. The read_* functions build typed rows the same way, so a non-object answer gives
 * an all-default row. retry_after_wait turns a header value and the current Unix time into seconds
 * to wait, or nothing when the value isn't understood; backoff_wait maps an attempt count and a
 * factor to a delay.
 */
#include "backend/rows.hpp"
#include "backend/retry_after.hpp"

#include <gtest/gtest.h>

#include <cfloat>

namespace korvel {
namespace {

// Dereferences without a check, so every literal passed here must parse.
Json parse(const char* text) { return *json::parse(text); }

TEST(RowRules, Kinds) {
  Json r = parse(R"({"t":"x","e":"","n":null,"num":5,"yes":true,"one":1,
    "c1":7,"c2":-1,"c3":3.0,"c4":"5","c5":1e3,"c6":18446744073709551615,"c7":18446744073709551616,
    "l":["a",5,"b",null],"o":{"k":"v"}})");
  EXPECT_EQ(json::get_string(r, "t"), "x");
  EXPECT_EQ(json::get_string(r, "e"), "");
  // A number is not turned into a string; get_string gives an empty string for it.
  EXPECT_EQ(json::get_string(r, "num"), "");
  EXPECT_EQ(json::get_string(r, "missing"), "");
  EXPECT_EQ(json::get_nonempty_string(r, "t"), "x");
  EXPECT_EQ(json::get_nonempty_string(r, "e"), std::nullopt);
  // get_nonempty_string treats empty and null alike as absent, while get_optional_string keeps an
  // empty string and treats only null as absent.
  EXPECT_EQ(json::get_nonempty_string(r, "n"), std::nullopt);
  EXPECT_EQ(json::get_optional_string(r, "e"), "");
  EXPECT_EQ(json::get_optional_string(r, "n"), std::nullopt);
  EXPECT_TRUE(json::get_bool(r, "yes"));
  // Only a JSON true counts; the number 1 reads as false.
  EXPECT_FALSE(json::get_bool(r, "one"));
  EXPECT_EQ(json::get_count(r, "c1"), 7u);
  // get_count accepts only non-negative integers that fit in 64 bits: -1, 3.0, the string "5", 1e3
  // and 2^64 all give 0, while 2^64-1 is kept.
  for (const char* k : {"c2", "c3", "c4", "c5", "c7", "missing"}) EXPECT_EQ(json::get_count(r, k), 0u) << k;
  EXPECT_EQ(json::get_count(r, "c6"), 18446744073709551615ull);
  // Items that aren't strings are dropped from the list, and the order of the rest is kept.
  EXPECT_EQ(json::get_string_list(r, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json::get_string_list(r, "o").empty());
  EXPECT_EQ(json::get_string(json::get_object(r, "o"), "k"), "v");
  // get_object on a field that isn't an object gives a value whose lookups come back empty.
  EXPECT_EQ(json::get_string(json::get_object(r, "t"), "k"), "");
}

TEST(RowRules, NonObjectRowsGiveDefaults) {
  for (const char* text : {"null", "[1]", "\"x\"", "true"}) {
    // Every non-object top-level value (null, array, string, bool) gives default fields in each
    // reader.
    WorkspaceRow w = read_workspace_row(parse(text));
    EXPECT_EQ(w.id, "");
    EXPECT_FALSE(w.frozen_at);
    ChannelDeletion d = read_channel_deletion(parse(text));
    EXPECT_EQ(d.object_count, 0u);
    EXPECT_FALSE(read_purge_outcome(parse(text)).purged);
  }
}

TEST(Rows, ChannelAndSessions) {
  ChannelRow c = read_channel_row(parse(R"({"id":"c","name":"general","intent":"","created_at":null})"));
  EXPECT_EQ(c.id, "c");
  // An empty intent counts as absent, while a null created_at reads as an empty string.
  EXPECT_FALSE(c.intent);
  EXPECT_EQ(c.created_at, "");

  OwnedSession s = read_owned_session(parse(R"({"id":"s","transcript_path":"","session_channel_links":[
      {"linked_at":"L","unlinked_at":"U","channels":{"id":"c","name":"n","workspace_id":"w"}},
      {"linked_at":"L2","channels":null}]})"));
  // For an owned session an empty transcript_path counts as absent.
  EXPECT_FALSE(s.transcript_path);
  ASSERT_EQ(s.links.size(), 2u);
  EXPECT_EQ(s.links[0].channel_name, "n");
  EXPECT_EQ(s.links[0].workspace_id, "w");
  EXPECT_EQ(s.links[0].unlinked_at, "U");
  // A null channels object leaves the link's channel fields empty but keeps its own timestamps.
  EXPECT_EQ(s.links[1].channel_id, "");
  EXPECT_EQ(s.links[1].linked_at, "L2");
  EXPECT_TRUE(read_owned_session(parse(R"({"session_channel_links":null})")).links.empty());

  auto l = read_linked_session(parse(R"({"id":"s","transcript_path":"","created_at":null})"));
  ASSERT_TRUE(l);
  // Unlike read_owned_session, the linked reader keeps an empty transcript_path as an empty
  // string.
  EXPECT_EQ(l->transcript_path, "");
  EXPECT_FALSE(l->created_at);
  // An id containing ../ makes read_linked_session return nothing.
  EXPECT_FALSE(read_linked_session(parse(R"({"id":"../s"})")));
}

TEST(Rows, FunctionAnswers) {
  ChannelDeletion d = read_channel_deletion(parse(R"({"object_count":-1,"total_bytes":3.0,
      "sessions_affected":4,"keys":["a",5,"b"],"dry_run":true})"));
  // Negative and fractional counts read as 0, as with get_count.
  EXPECT_EQ(d.object_count, 0u);
  EXPECT_EQ(d.total_bytes, 0u);
  EXPECT_EQ(d.sessions_affected, 4u);
  EXPECT_EQ(d.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.dry_run);

  WorkspaceDeletion w =
      read_workspace_deletion(parse(R"({"name":"n","started":true,"channels":[{"id":"x"},7]})"));
  ASSERT_EQ(w.channels.size(), 2u);
  EXPECT_EQ(w.channels[0].id, "x");
  // An item in channels that isn't an object still gives an entry, with empty fields, so the list
  // is as long as the answer's array.
  EXPECT_EQ(w.channels[0].name, "");
  EXPECT_EQ(w.channels[1].id, "");
  // channels given as an object instead of an array gives no entries.
  EXPECT_TRUE(read_workspace_deletion(parse(R"({"channels":{}})")).channels.empty());

  RemainingKeys k = read_remaining_keys(parse(R"({"bucket_id":"b","keys":["k"],"more":true})"));
  EXPECT_EQ(k.keys.size(), 1u);
  EXPECT_TRUE(k.more);
  ChannelLeave leave = read_channel_leave(parse(R"({"session_id":"s","already_left":"true"})"));
  EXPECT_EQ(leave.session_id, "s");
  // already_left must be a JSON boolean; the string "true" reads as false.
  EXPECT_FALSE(leave.already_left);
}

TEST(RetryAfter, Values) {
  const double now = 1'700'000'000.25;  // 2023-11-14T22:13:20.25Z
  // A delay value must be plain digits, optionally padded with spaces, and an overflowing value is
  // capped at DBL_MAX / 4. A date needs a day, a month name spelled as shown, a year and h:m:s,
  // and each number may carry a plus sign. The zone may be GMT, UTC or missing; any other zone or
  // a lowercase month is refused, and trailing text is ignored. A past date waits 0. Hours past 23
  // roll over: 46:15:20 on the 13th equals 22:15:20 on the 14th, which is 119.75 s after now.
  struct Case {
    const char* value;
    std::optional<double> wait;
  } cases[] = {
      {"120", 120.0},
      {" 0 ", 0.0},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"12a", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999999999999", DBL_MAX / 4},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 119.75},
      {"14 Nov 2023 22:15:20 GMT", 119.75},
      {"Tue, 14 Nov 2023 22:15:20", 119.75},
      {"Tue, 14 Nov 2023 22:15:20 UTC extra", 119.75},
      {"Tue, 14 Nov 2023 22:15:20 PST", std::nullopt},
      {"Tue, 14 nov 2023 22:15:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:15 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:15:20:99 GMT", 119.75},
      {"Tue, 13 Nov 2023 22:15:20 GMT", 0.0},
      {"Tue, 13 Nov 2023 46:15:20 GMT", 119.75},
      {"Tue, +14 Nov +2023 +22:+15:+20 GMT", 119.75},
      {"Tue, + Nov 2023 22:15:20 GMT", std::nullopt},
      {"Tuesday, 14-Nov-23 22:15:20 GMT", std::nullopt},
      {"Tue Nov 14 22:15:20 2023", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = retry_after_wait(c.value, now);
    // Presence is checked for every row, the value only when both sides have one.
    EXPECT_EQ(got.has_value(), c.wait.has_value()) << c.value;
    if (got && c.wait) {
      EXPECT_DOUBLE_EQ(*got, *c.wait) << c.value;
    }
  }
  // Day 30 of February is 1 March (2024 is a leap year).
  EXPECT_DOUBLE_EQ(*retry_after_wait("30 Feb 2024 00:00:00 GMT", 0),
                   *retry_after_wait("1 Mar 2024 00:00:00", 0));
  // With now at 0, the wait equals the date's Unix time, here 10.
  EXPECT_DOUBLE_EQ(*retry_after_wait("1 Jan 1970 00:00:10 GMT", 0), 10.0);
}

TEST(RetryAfter, Backoff) {
  // Attempts 0 and 1 both wait 30 s; the wait then doubles each attempt until it reaches the 900 s
  // cap (attempt 6 would be 960), and the factor scales the result.
  double expected[] = {30, 30, 60, 120, 240, 480, 900, 900};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_DOUBLE_EQ(backoff_wait(n, 1.0), expected[n]) << n;
  // The largest attempt count still gives the cap, with no overflow, and scaling comes after
  // capping: 900 × 1.2 = 1080.
  EXPECT_DOUBLE_EQ(backoff_wait(4294967295u, 1.2), 1080.0);
  // Attempt 1 at factor 0.8 gives 30 × 0.8 = 24.
  EXPECT_DOUBLE_EQ(backoff_wait(1, 0.8), 24.0);
}

}  // namespace
}  // namespace korvel
