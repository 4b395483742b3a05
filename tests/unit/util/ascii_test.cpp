#include "util/ascii.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace korvel {
namespace {

TEST(AsciiTest, TrimDropsWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {" \t\r\n\f\v", ""},   {"  a b \r\n", "a b"},
      {"\tvalue", "value"}, {"x\x01", "x\x01"}, {"\xc2\xa0y\xc2\xa0", "\xc2\xa0y\xc2\xa0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ascii::trim(in), out) << in;
}

}  // namespace
}  // namespace korvel
