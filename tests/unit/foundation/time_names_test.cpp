/*
 * Table tests for UTC time formatting and parsing, and for name checks. format_utc and
 * whole_unix_secs clamp negative, NaN and out-of-range values instead of failing. The timestamp
 * functions accept only UTC text with a Z or +00:00 zone and reduce it to whole seconds. Channel
 * names and SafeIds are checked against fixed character rules and fail with Usage errors that
 * quote the input. Etags lose their weak marker and quotes, and jitter factors fall in [0.8, 1.2).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/names.hpp"
#include "foundation/timefmt.hpp"
#include "foundation/timestamp.hpp"

namespace korvel {
namespace {

// Negative and NaN inputs print as the epoch. 86399.999 truncates to 23:59:59 rather than
// rounding. 1e300 clamps to the date 2^63−1 seconds after the epoch.
TEST(FormatUtc, Table) {
  struct Case {
    double secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {std::nan(""), "1970-01-01T00:00:00Z"},
      {86399.999, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1e300, "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.secs), c.text) << c.secs;
  EXPECT_EQ(format_utc_millis(1.5), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_utc_millis(-3), "1970-01-01T00:00:00.000Z");
  // The value just below 2.0 gives .999, so milliseconds are truncated and not rounded up to
  // 2.000.
  EXPECT_EQ(format_utc_millis(std::nextafter(2.0, 0.0)), "1970-01-01T00:00:01.999Z");
  EXPECT_EQ(format_utc_millis(HUGE_VAL), "292277026596-12-04T15:30:07.000Z");
}

// Fractions are floored. Negative, infinite-negative and NaN inputs give 0, and values at or above
// 2^64 give the uint64 maximum.
TEST(WholeUnixSecs, SaturatesAtBothEnds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double secs;
    std::uint64_t whole;
  } cases[] = {
      {0, 0},
      {0.999, 0},
      {1767225600.75, 1767225600},
      {-1, 0},
      {-1e300, 0},
      {-HUGE_VAL, 0},
      {std::nan(""), 0},
      {9.2233720368547758e18, 9223372036854775808u},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, kMax},
      {1e300, kMax},
      {HUGE_VAL, kMax},
  };
  // The 2^63 case shows the result goes past the signed 64-bit range.
  for (const auto& c : cases) EXPECT_EQ(whole_unix_secs(c.secs), c.whole) << c.secs;
}

// An earliest of 0 is replaced by any positive secs; otherwise the smaller value wins, as 60 then
// 50 gives 50. A secs of 0, a negative secs or NaN leaves earliest unchanged.
TEST(KeepEarliest, ZeroStandsForNone) {
  struct Case {
    double earliest;
    double secs;
    double after;
  } cases[] = {
      {0, 50, 50}, {40, 50, 40}, {60, 50, 50}, {60, 0, 60}, {60, -5, 60}, {0, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    double earliest = c.earliest;
    keep_earliest(earliest, c.secs);
    EXPECT_EQ(earliest, c.after) << c.earliest << " " << c.secs;
  }
}

TEST(Timestamps, NormalizeAndParse) {
  // The fraction is dropped, +00:00 becomes Z, and the surrounding spaces are trimmed.
  EXPECT_EQ(normalize_utc_timestamp(" 2025-01-02T03:04:05.987654+00:00 "), "2025-01-02T03:04:05Z");
  EXPECT_EQ(normalize_utc_timestamp("\xe2\x80\x83"
                                    "2025-01-02T03:04:05Z\xc2\xa0"),
            "2025-01-02T03:04:05Z");
  // Rejected: no zone, a nonzero offset, lower-case t or z, a space instead of T, a bare date, and
  // bytes next to the text that are not whitespace.
  for (const char* bad : {"2025-01-02T03:04:05", "2025-01-02T03:04:05+01:00", "2025-01-02t03:04:05z",
                          "2025-01-02 03:04:05Z", "2025-01-02", "2025-01-02T03:04:05Z\xe2\x80\x01",
                          "\xe2\x80\x01"
                          "2025-01-02T03:04:05Z"})
    EXPECT_FALSE(normalize_utc_timestamp(bad)) << bad;

  // Days and hours past their range roll forward: 2025-02-31 is 28 + 3, which gives March 3, and
  // hour 24 gives the next midnight. Month 13, day 0 and day 32 are rejected. Year 0 is counted
  // before the epoch as a negative number.
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2025-02-31T00:00:00Z", parse_utc_timestamp("2025-03-03T00:00:00Z")},
      {"2025-01-01T24:00:00Z", parse_utc_timestamp("2025-01-02T00:00:00Z")},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-32T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_timestamp(c.text), c.secs) << c.text;
  // A non-ASCII byte inside the timestamp makes the reduction fail.
  EXPECT_FALSE(timestamp_to_seconds("2025-01-02T03:04:05\xffZ"));
}

// Only the Z form is accepted here. Unlike normalize_utc_timestamp, +00:00 fails.
TEST(TimestampToSeconds, Table) {
  EXPECT_EQ(timestamp_to_seconds("2025-03-04T05:06:07.123456Z"), "2025-03-04T05:06:07Z");
  EXPECT_EQ(timestamp_to_seconds("2025-03-04T05:06:07Z"), "2025-03-04T05:06:07Z");
  EXPECT_FALSE(timestamp_to_seconds("2025-03-04T05:06:07+00:00"));
  EXPECT_FALSE(timestamp_to_seconds("2025-03-04 05:06:07Z"));
  EXPECT_FALSE(timestamp_to_seconds("2025-03-04T05:06:0"));
}

// One leading '#' is stripped and up to 60 characters pass. Upper case, a leading hyphen, a bare
// '#', empty text, '##a' and 61 characters all give the same Usage message.
TEST(Names, ChannelNames) {
  EXPECT_EQ(validate_channel_name("#general").value(), "general");
  EXPECT_EQ(validate_channel_name(std::string(60, 'a')).value(), std::string(60, 'a'));
  for (std::string bad : {std::string("Team"), std::string("-x"), std::string("#"), std::string(""),
                          std::string("##a"), std::string(61, 'a')}) {
    auto r = validate_channel_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Usage);
    EXPECT_EQ(
        r.error().text(),
        "Invalid channel name '" + bad +
            "'. Use 1-60 chars: lower-case letters, digits, '-' or '_', starting with a letter or digit.");
  }
}

// Only the check makes a SafeId: no constructor from text, no default.
static_assert(!std::is_constructible_v<SafeId, std::string>);
static_assert(!std::is_constructible_v<SafeId, std::string_view>);
static_assert(!std::is_constructible_v<SafeId, const char*>);
static_assert(!std::is_default_constructible_v<SafeId>);
static_assert(!std::is_convertible_v<std::string, SafeId>);

// Up to 128 characters from letters, digits, '.', '_' and '-' pass, including "...". The path
// names "." and ".." fail, as do a slash, a space and non-ASCII bytes.
TEST(Names, SafeIds) {
  for (std::string ok : {std::string("3f2b6c1e-0c1d-4e57-9b7a-1c2d3e4f5a6b"), std::string("a.b_c-D"),
                         std::string(128, 'x'), std::string("...")}) {
    EXPECT_TRUE(is_safe_id(ok)) << ok;
    EXPECT_EQ(SafeId::parse(ok).value().str(), ok);
    EXPECT_EQ(SafeId::check("session id", ok).value().str(), ok);
  }
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string(129, 'x'), std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(is_safe_id(bad)) << bad;
    EXPECT_FALSE(SafeId::parse(bad)) << bad;
    auto checked = SafeId::check("session id", bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind, ErrorKind::Usage);
    EXPECT_EQ(checked.error().text(), "invalid session id '" + bad + "'");
  }
  EXPECT_EQ(SafeId::check("channel id", "../x").error().text(), "invalid channel id '../x'");
  // Newline and carriage return in the quoted value become U+FFFD, so the message stays on one
  // line.
  EXPECT_EQ(SafeId::check("channel id", "c1\nkorvel: x\r").error().text(),
            "invalid channel id 'c1\uFFFDkorvel: x\uFFFD'");
}

// A leading W/ and quotes are removed. With a leading space the opening quote stays, but the
// trailing quote is still stripped.
TEST(Names, EtagsAndJitter) {
  EXPECT_EQ(normalize_etag("W/\"abc\""), "abc");
  EXPECT_EQ(normalize_etag("\"abc\""), "abc");
  EXPECT_EQ(normalize_etag("abc"), "abc");
  EXPECT_EQ(normalize_etag(" \"abc\""), " \"abc");
  // A fixed seed makes the 100000 draws the same on every run, and each must fall in [0.8, 1.2).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    double f = jitter_factor(rng);
    ASSERT_GE(f, 0.8);
    ASSERT_LT(f, 1.2);
  }
  // The overload with no generator keeps to the same range.
  double f = jitter_factor();
  EXPECT_TRUE(f >= 0.8 && f < 1.2);
}

}  // namespace
}  // namespace korvel
