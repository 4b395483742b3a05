/*
 * Table tests for the output helpers. format_age turns a timestamp and the current time into an
 * "Ns/Nm/Nh ago" text. format_bytes scales a byte count into B, KB, MB or GB with one decimal and
 * a chosen rounding. print_json_or_text writes either pretty JSON or a plain line to standard
 * output.
 */
#include "foundation/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace korvel {
namespace {

TEST(FormatAge, Table) {
  // Below 90 s the age rounds to the nearest second, half up: 0.5 gives 1s and 89.6 gives 90s.
  // From 90 s it reads in minutes, so 150 s is 2.5 min and gives 3m. From 5400 s it reads in
  // hours, so 9000 s is 2.5 h and gives 3h. No day unit exists, so three days reads 72h. Negative
  // ages clamp to 0s.
  const double now = 1'700'000'000;
  struct Case {
    std::optional<double> age;  // now - then; nullopt for no time
    const char* text;
  } cases[] = {
      {std::nullopt, "never on this machine"},
      {0, "0s ago"},
      {-30, "0s ago"},
      {0.5, "1s ago"},
      {0.49, "0s ago"},
      {89.4, "89s ago"},
      {89.6, "90s ago"},
      {90, "2m ago"},
      {149.9, "2m ago"},
      {150, "3m ago"},
      {5399, "90m ago"},
      {5400, "2h ago"},
      {9000, "3h ago"},
      {3 * 86400, "72h ago"},
  };
  for (const auto& c : cases) {
    std::optional<double> then;
    if (c.age) then = now - *c.age;
    EXPECT_EQ(format_age(then, now), c.text) << c.age.value_or(-1);
  }
  // A NaN time reads as 0s ago rather than an odd number.
  EXPECT_EQ(format_age(std::nan(""), now), "0s ago");
}

TEST(FormatBytes, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {3840, "3.8 KB"},  // 3.75
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {5ull << 30, "5.0 GB"},
      {1ull << 50, "1048576.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

// Rounded up or down, a size and a limit that differ never read the same.
TEST(FormatBytes, RoundedUpOrDown) {
  struct Case {
    std::uint64_t bytes;
    const char* up;
    const char* down;
  } cases[] = {
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KB"},
      {1025, "1.1 KB", "1.0 KB"},
      {1280, "1.3 KB", "1.2 KB"},
      {1048575, "1024.0 KB", "1023.9 KB"},
      {8388608 - 1, "8.0 MB", "7.9 MB"},
      {8388608, "8.0 MB", "8.0 MB"},
      {8388608 + 1, "8.1 MB", "8.0 MB"},
      {UINT64_MAX, "17179869184.0 GB", "17179869183.9 GB"},
  };
  // Up and Down round the decimal toward the larger and the smaller value. 1025 bytes is 1.1 KB up
  // and 1.0 KB down, so it never reads like a 1024-byte limit shown up.
  for (const auto& c : cases) {
    EXPECT_EQ(format_bytes(c.bytes, Rounding::Up), c.up) << c.bytes;
    EXPECT_EQ(format_bytes(c.bytes, Rounding::Down), c.down) << c.bytes;
  }
}

// JSON mode sorts keys, indents by two spaces and keeps empty containers on one line. Text mode
// prints just the text and a newline.
TEST(PrintJsonOrText, Table) {
  struct Case {
    bool json;
    std::string expected;
  } cases[] = {
      {true, "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
      {false, "plain words\n"},
  };
  for (const auto& c : cases) {
    Json value = Json::object();
    value["b"] = Json::object();
    value["a"] = Json::array();
    ::testing::internal::CaptureStdout();
    print_json_or_text(c.json, "plain words", value);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  }
}

}  // namespace
}  // namespace korvel
