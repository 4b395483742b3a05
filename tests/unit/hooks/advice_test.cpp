#include "hooks/advice.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvel::hooks {
namespace {

std::vector<SessionCommandUse> scanned_uses(std::string_view line) {
  LineReading r = parse_shell_line(line);
  EXPECT_TRUE(r.tree) << line;
  std::vector<SessionCommandUse> found;
  if (r.tree) collect_session_commands(*r.tree, "", ScanContext{}, found);
  return found;
}

std::string advice_of(std::string_view line, std::size_t limit) {
  const std::string reason = compound_line_reason(scanned_uses(line), 0, limit);
  const std::string head = "the result instead of running them as a list";
  const std::string tail = " Its output and exit status";
  const auto from = reason.find(head), to = reason.rfind(tail);
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return reason.substr(from + head.size(), to - from - head.size());
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Within its limit the advice gives each use its conditions; past it, each
// set of conditions once, with the uses it covers in brackets, in order.
TEST(CompoundAdvice, EachUseOrEachSetOfConditionsOnce) {
  const std::string grouped =
      ". The line is too long to give each command its conditions in turn, so each set of conditions is given once, followed in brackets by the commands that ran under it, in order";
  const std::string outside = "; a command outside brackets ran unconditionally";
  const std::string marked =
      "; a command marked (not established) came after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established";
  const std::string where =
      " Where that is not established, run the command only if the logic of your line calls for it.";
  struct Case {
    const char* line;
    std::size_t limit;
    std::string advice;
  } cases[] = {
      {"a && { b | { korvel sync; korvel status; }; }", kNoLimit,
       ": `korvel sync` ran only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`); "
       "`korvel status` ran only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`)."},
      // A set of conditions that holds nothing but a nested one joins it.
      {"a && { b | { korvel sync; korvel status; }; }", 0,
       grouped +
           ": only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`) [`korvel sync`, then "
           "`korvel status`]."},
      // Uses outside, before and after a nested set; conditions worded
      // alike in a row share one set.
      {"korvel sync; a && { korvel join x; b || korvel open; korvel leave; } && korvel status", 0,
       grouped + outside + marked +
           ": `korvel sync`, then only if `a` succeeded (`&&`) [`korvel join x`, then only if `b` failed (`||`) "
           "[`korvel open`], then `korvel leave` (not established)], then only if the list before it succeeded "
           "(`&&`) [`korvel status`]." +
           where},
      {"x ~; korvel sync | korvel status | korvel open | korvel leave", 0,
       grouped + outside + marked +
           ": `korvel sync` (not established), then with the output of `korvel sync` as its input (`|`) "
           "[`korvel status` (not established)], then with the output of the list before it as its input (`|`) "
           "[`korvel open` (not established), then `korvel leave` (not established)]." +
           where},
  };
  for (const auto& c : cases) EXPECT_EQ(advice_of(c.line, c.limit), c.advice) << c.line;
}

// A long command is quoted in full once in either form.
TEST(CompoundAdvice, LongCommandsInFullOnce) {
  const std::string over = "make " + std::string(60, 'x');
  const std::string line = over + " && { korvel sync; x | korvel open; } && " + over + " || korvel status";
  const std::string advice = advice_of(line, 0);
  EXPECT_NE(
      advice.find("only if `" + over + "` succeeded (`&&`) [`korvel sync`, then with the output of `x`"),
      std::string::npos)
      << advice;
  // The second `over` is another command of the line, so it is quoted in full too.
  EXPECT_EQ(advice.find("(given in full above)"), std::string::npos) << advice;
}

}  // namespace
}  // namespace korvel::hooks
