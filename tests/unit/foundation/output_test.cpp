#include "foundation/output.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvel {
namespace {

TEST(FormatAge, Table) {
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
  EXPECT_EQ(format_age(std::nan(""), now), "0s ago");
}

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
    print_json_or_text(c.json, "plain words", std::move(value));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  }
}

}  // namespace
}  // namespace korvel
