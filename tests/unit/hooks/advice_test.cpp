#include "hooks/advice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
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

// The advice between the words around it, as the hook gives it within
// `limit`, or with each set of conditions once.
enum class Form { Fitting, Grouped };
std::string advice_of(std::string_view line, std::size_t limit, Form form = Form::Fitting) {
  const auto uses = scanned_uses(line);
  const std::string reason =
      form == Form::Fitting ? compound_line_reason(uses, 0, limit) : grouped_line_reason(uses, 0, limit);
  const std::string head = "the result instead of running them as a list";
  const std::string tail = " Its output and exit status";
  const auto from = reason.find(head), to = reason.rfind(tail);
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return reason.substr(from + head.size(), to - from - head.size());
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

const std::string kGrouped =
    ". The line is too long to give each command its conditions in turn, so each set of conditions is given once, followed in brackets by the commands that ran under it, in order";
const std::string kLeftOut =
    "; a condition shown as … is left out to keep this answer short, and so is every one after it: read those from your line";
const std::string kOutside = "; a command outside brackets ran unconditionally";
const std::string kMarked =
    "; a command marked (not established) came after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established";
const std::string kWhere =
    " Where that is not established, run the command only if the logic of your line calls for it.";

// Within its limit the advice gives each use its conditions; past it, each
// set of conditions once, with the uses it covers in brackets, in order.
TEST(CompoundAdvice, EachUseOrEachSetOfConditionsOnce) {
  struct Case {
    const char* line;
    Form form;
    std::string advice;
  } cases[] = {
      {"a && { b | { korvel sync; korvel status; }; }", Form::Fitting,
       ": `korvel sync` ran only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`); "
       "`korvel status` ran only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`)."},
      // A set of conditions that holds nothing but a nested one joins it.
      {"a && { b | { korvel sync; korvel status; }; }", Form::Grouped,
       kGrouped +
           ": only if `a` succeeded (`&&`) and with the output of `b` as its input (`|`) [`korvel sync`, then "
           "`korvel status`]."},
      // Uses outside, before and after a nested set.
      {"korvel sync; a && { korvel join x; b || korvel open; korvel leave; } && korvel status", Form::Grouped,
       kGrouped + kOutside + ", unless marked" + kMarked +
           ": `korvel sync`, then only if `a` succeeded (`&&`) [`korvel join x`, then only if `b` failed (`||`) "
           "[`korvel open`], then `korvel leave` (not established)], then only if the list before it succeeded "
           "(`&&`) [`korvel status`]." +
           kWhere},
      // Only a command that is not established stands outside brackets:
      // nothing outside them is said to run unconditionally.
      {"x ~; korvel sync | korvel status | korvel open", Form::Grouped,
       kGrouped + kMarked +
           ": `korvel sync` (not established), then with the output of `korvel sync` as its input (`|`) "
           "[`korvel status` (not established)], then with the output of the list before it as its input (`|`) "
           "[`korvel open` (not established)]." +
           kWhere},
      {"a && cat <<EOF && korvel status\n$(korvel sync)\nEOF\n", Form::Grouped,
       kGrouped + kMarked +
           ": only if the list before it succeeded (`&&`) [`korvel status`], then `korvel sync` (not established)." +
           kWhere +
           " The line captured the command's output in a `$(…)`: run it on its own and read the output as it comes "
           "back."},
  };
  for (const auto& c : cases) EXPECT_EQ(advice_of(c.line, kNoLimit, c.form), c.advice) << c.line;
}

// A bracket holds the uses under one run of its conditions: the same words
// on two runs ("the list before it" behind two commands, `make` run twice)
// are two brackets, and a pipeline's commands each read a different input.
TEST(CompoundAdvice, ABracketIsOneRunOfItsConditions) {
  struct Case {
    const char* line;
    std::string advice;
  } cases[] = {
      {"a | b || korvel sync || korvel status",
       "only if the list before it failed (`||`) [`korvel sync`], then only if the list before it failed (`||`) "
       "[`korvel status`]."},
      {"$X && korvel sync; $Y && korvel status",
       "only if the command before it succeeded (`&&`) [`korvel sync`], then only if the command before it "
       "succeeded (`&&`) [`korvel status` (not established)]."},
      {"make && korvel sync; make && korvel status",
       "only if `make` succeeded (`&&`) [`korvel sync`], then only if `make` succeeded (`&&`) [`korvel status` "
       "(not established)]."},
      {"a | b && korvel sync && korvel status",
       "only if the list before it succeeded (`&&`) [`korvel sync`], then only if the list before it succeeded "
       "(`&&`) [`korvel status`]."},
      {"x | y | korvel sync | korvel status",
       "with the output of the list before it as its input (`|`) [`korvel sync`], then with the output of the "
       "list before it as its input (`|`) [`korvel status`]."},
      {"make && korvel sync | korvel status && korvel open",
       "only if `make` succeeded (`&&`) [`korvel sync`, then with the output of `korvel sync` as its input (`|`) "
       "[`korvel status`]], then only if the list before it succeeded (`&&`) [`korvel open`]."},
      // One run: the group's commands share one bracket.
      {"a && { korvel sync; korvel status; }",
       "only if `a` succeeded (`&&`) [`korvel sync`, then `korvel status`]."},
      {"a || ( b && korvel sync; korvel status ) || korvel open",
       "only if `a` failed (`||`) [only if `b` succeeded (`&&`) [`korvel sync`], then `korvel status` (not "
       "established)], then only if the list before it failed (`||`) [`korvel open`]."},
  };
  for (const auto& c : cases) {
    const std::string advice = advice_of(c.line, kNoLimit, Form::Grouped);
    EXPECT_EQ(advice.substr(advice.find(": ") + 2, c.advice.size()), c.advice) << c.line;
  }
}

// Past the limit the advice leaves out the conditions that do not fit, from
// the first such on, and says so; the uses and their brackets all stay.
TEST(CompoundAdvice, LeavesOutConditionsPastTheLimit) {
  // Two conditions each longer than the words that say some are left out.
  std::string b = "b", c = "c";
  for (int n = 0; n < 60; ++n) b += " b", c += " c";
  const std::string line = "a && { " + b +
                           " | { korvel sync; korvel status; korvel join x; korvel leave; }; }; " + c +
                           " && korvel open";
  const auto uses = scanned_uses(line);
  const std::size_t each = compound_line_reason(uses, 0, kNoLimit).size();
  const std::size_t grouped = grouped_line_reason(uses, 0, kNoLimit).size();
  const std::size_t none = grouped_line_reason(uses, 0, 0).size();
  const std::string in_a = "only if `a` succeeded (`&&`)",
                    in_b = "with the output of `" + b + "` as its input (`|`)",
                    in_c = "only if `" + c + "` succeeded (`&&`)";
  // Each set as the advice gives it, in full or left out.
  auto advice = [&](std::string_view first, std::string_view second, std::string_view third) {
    const bool some_left_out = third == "…";
    return kGrouped + (some_left_out ? kLeftOut : "") + kMarked + ": " + std::string(first) + " and " +
           std::string(second) +
           " [`korvel sync`, then `korvel status`, then `korvel join x`, then `korvel leave`], then " +
           std::string(third) + " [`korvel open` (not established)]." + kWhere;
  };
  // What a condition takes in full beyond "…".
  auto more = [](const std::string& condition) { return condition.size() - 3; };
  struct Case {
    Form form;
    std::size_t limit;
    std::string advice;
  } cases[] = {
      {Form::Fitting, each, advice_of(line, kNoLimit)},
      {Form::Fitting, each - 1, advice(in_a, in_b, in_c)},
      {Form::Fitting, grouped, advice(in_a, in_b, in_c)},
      {Form::Fitting, grouped - 1, advice(in_a, in_b, "…")},
      {Form::Grouped, none + more(in_a) + more(in_b), advice(in_a, in_b, "…")},
      // The second condition does not fit, so the third, which would, is
      // left out too.
      {Form::Grouped, none + more(in_a) + more(in_c), advice(in_a, "…", "…")},
      {Form::Grouped, none + more(in_a) - 1, advice("…", "…", "…")},
      {Form::Grouped, 0, advice("…", "…", "…")},
  };
  ASSERT_LT(grouped, each);
  EXPECT_TRUE(cases[0].advice.starts_with(": `korvel sync` ran only if `a` succeeded")) << cases[0].advice;
  for (const auto& k : cases) {
    EXPECT_EQ(advice_of(line, k.limit, k.form), k.advice) << k.limit;
    if (k.limit >= none) {
      const auto reason = k.form == Form::Fitting ? compound_line_reason(uses, 0, k.limit)
                                                  : grouped_line_reason(uses, 0, k.limit);
      EXPECT_LE(reason.size(), k.limit) << k.limit;
    }
  }
}

// A long command is quoted in full once for each time it ran, in either form.
TEST(CompoundAdvice, LongCommandsInFullOnce) {
  const std::string over = "make " + std::string(60, 'x');
  const std::string line =
      over + " && { korvel sync; korvel status; x | korvel open; }; " + over + " && korvel leave";
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string each = advice_of(line, kNoLimit);
  EXPECT_EQ(count(each, "`" + over + "`"), 2u) << each;
  EXPECT_EQ(count(each, "only if `" + over.substr(0, 32) + "…` (given in full above) succeeded (`&&`)"), 2u)
      << each;
  const std::string grouped = advice_of(line, kNoLimit, Form::Grouped);
  EXPECT_EQ(count(grouped, "`" + over + "`"), 2u) << grouped;
  EXPECT_EQ(count(grouped, "given in full above"), 0u) << grouped;
}

// Lines built for the most advice per byte: every level a new condition on
// commands the advice cannot quote, in blocks that share none. A shape says
// how a block nests and how blocks join; a line repeats blocks of its shape
// up to a size, the n-th block starting its levels n places on in `mix`.
struct Level {
  std::string_view open, close;
};
constexpr Level kLevels[] = {{"~&&~|(", ")"}, {"~||~|(", ")"}, {"~|(", ")"},    {"~&&(", ")"},
                             {"~||(", ")"},   {"a|(", ")"},    {"~|{ ", ";}"},  {"$(~|", ")"},
                             {"~&&$(", ")"},  {"~|a|(", ")"},  {"~&&{ ", ";}"}, {"(", ")"}};
constexpr std::string_view kInner[] = {"korvel sync ~",          "korvel sync",
                                       "korvel sync $x",         "~&&korvel sync ~",
                                       "~|korvel sync",          "korvel sync ~|korvel sync ~",
                                       "korvel sync;korvel sync"};
constexpr std::string_view kJoins[] = {";", "&&", "||", "|", "\n", "&"};

struct Shape {
  std::vector<std::size_t> mix;  // into kLevels, one a level
  std::size_t inner = 0, join = 0;
  bool shift = true;  // each block starts one place further on in `mix`
};

std::string line_of(const Shape& shape, std::size_t size) {
  std::string line;
  for (std::size_t block = 0; line.size() < size; ++block) {
    if (block > 0) line += kJoins[shape.join];
    const std::size_t from = shape.shift ? block : 0, levels = shape.mix.size();
    for (std::size_t l = 0; l < levels; ++l) line += kLevels[shape.mix[(from + l) % levels]].open;
    line += kInner[shape.inner];
    for (std::size_t l = levels; l-- > 0;) line += kLevels[shape.mix[(from + l) % levels]].close;
  }
  return line;
}

// How often the advice names `korvel sync` as a command to run, in either
// form: not where a condition quotes it.
std::size_t names_of_sync(std::string_view advice) {
  std::size_t count = 0;
  for (std::string_view name : {"`korvel sync`", "`korvel sync …`"})
    for (std::size_t at = advice.find(name); at != std::string_view::npos; at = advice.find(name, at + 1))
      if (!(at >= 3 && (advice.substr(at - 3, 3) == "if " || advice.substr(at - 3, 3) == "of "))) ++count;
  return count;
}

// A climb towards the most grouped advice per byte of line, from each level
// on its own 64 times and from random shapes, with every line it ends on
// held to the limit: 16 bytes a byte of line and 4 KiB for the fixed text,
// far below the hook's 64 KiB. The climb is seeded, so it meets the same
// lines on every run.
TEST(CompoundAdvice, DensestLinesStayWithinTheLimit) {
  std::mt19937 random(20261214);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<Shape> starts;
  for (std::size_t l = 0; l < std::size(kLevels); ++l)
    starts.push_back(
        Shape{std::vector<std::size_t>(64, l), pick(std::size(kInner)), pick(std::size(kJoins))});
  for (int n = 0; n < 4; ++n) {
    Shape s{std::vector<std::size_t>(1 + pick(64)), pick(std::size(kInner)), pick(std::size(kJoins)),
            pick(2) == 1};
    for (auto& l : s.mix) l = pick(std::size(kLevels));
    starts.push_back(s);
  }
  auto density = [](const Shape& s) {
    const std::string line = line_of(s, 4 << 10);
    return double(grouped_line_reason(scanned_uses(line), 0, kNoLimit).size()) / double(line.size());
  };
  double most = 0;
  for (Shape best : starts) {
    double best_density = density(best);
    for (int step = 0; step < 12; ++step) {
      Shape s = best;
      switch (pick(6)) {
        case 0:
          s.mix[pick(s.mix.size())] = pick(std::size(kLevels));
          break;
        case 1:
          if (s.mix.size() < 64) s.mix.push_back(pick(std::size(kLevels)));
          break;
        case 2:
          if (s.mix.size() > 1) s.mix.pop_back();
          break;
        case 3:
          s.inner = pick(std::size(kInner));
          break;
        case 4:
          s.join = pick(std::size(kJoins));
          break;
        default:
          s.shift = !s.shift;
          break;
      }
      if (const double d = density(s); d >= best_density) best = s, best_density = d;
    }
    const std::string line = line_of(best, 64 << 10);
    const auto uses = scanned_uses(line);
    const std::size_t limit = 16 * line.size() + 4096;
    const std::string reason = compound_line_reason(uses, 0, limit);
    EXPECT_LE(reason.size(), limit) << line.substr(0, 200);
    EXPECT_EQ(names_of_sync(reason), uses.size()) << line.substr(0, 200);
    most = std::max(most, best_density);
  }
  // The densest grouped advice the climb met, for the record.
  RecordProperty("densest_grouped_advice", std::to_string(most));
}
}  // namespace
}  // namespace korvel::hooks
