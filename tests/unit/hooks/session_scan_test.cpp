/*
 * Tests the shell-line scanner behind the rewrite hook. parse_shell_line builds a tree, and
 * collect_session_commands walks it to record each korvel use: its subcommand, its chain of
 * conditions, its plain text when it can be rerun as a plain line, whether the line is established
 * to run it, and whether a substitution captured its output. uses_of flattens these records into
 * Use values with conditions rendered outermost first. Further tests cover shared Condition nodes,
 * recognition through wrappers and quoting, the executable path as program word, and the
 * normalised texts used to count mentions the parser does not find.
 */
#include "hooks/session_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::hooks {
namespace {

// Mirrors SessionCommandUse with owned strings and already-rendered conditions, so expectations
// can be written as literals.
struct Use {
  std::string subcommand;
  std::vector<std::string> conditions;
  std::optional<std::string> plain_text;
  bool established;
  bool captured;
};

// An unparsable line fails the check and yields no uses; every scan starts from a default
// ScanContext.
std::vector<Use> uses_of(std::string_view line, std::string_view exe = "") {
  LineReading r = parse_shell_line(line);
  EXPECT_TRUE(r.tree) << line;
  std::vector<SessionCommandUse> found;
  if (r.tree) collect_session_commands(*r.tree, exe, ScanContext{}, found);
  std::vector<Use> out;
  for (auto& u : found) {
    std::vector<std::string> conditions;
    // For "a && b | korvel sync", this order puts the && condition on a before the pipe condition
    // from b.
    for (const Condition* c : outermost_first(u.conditions))
      conditions.push_back(condition_text(c->after, c->what));
    out.push_back({std::string(u.subcommand), conditions, u.plain_text, u.established, u.captured});
  }
  return out;
}

std::size_t mentions_in(std::string_view line, std::string_view exe = "") {
  // Counts on two normalised forms and keeps the larger, so a mention hidden by quote characters
  // in one form, as in k'o'rvel, can still show in the other.
  return std::max(count_session_command_mentions(exe, blank_shell_punctuation(line)),
                  count_session_command_mentions(exe, strip_quote_chars(line)));
}

void expect_uses(std::string_view line, const std::vector<Use>& expected, std::string_view exe = "") {
  auto got = uses_of(line, exe);
  ASSERT_EQ(got.size(), expected.size()) << line;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].subcommand, expected[i].subcommand) << line << " #" << i;
    EXPECT_EQ(got[i].conditions, expected[i].conditions) << line << " #" << i;
    EXPECT_EQ(got[i].plain_text, expected[i].plain_text) << line << " #" << i;
    EXPECT_EQ(got[i].established, expected[i].established) << line << " #" << i;
    EXPECT_EQ(got[i].captured, expected[i].captured) << line << " #" << i;
  }
}

// A condition names the preceding command in backquotes. A longer list is called "the list before
// it", and a command holding quotes or an expansion is called "the command before it". A `;` adds
// no condition, but after cd repo it leaves the use unestablished, while after another korvel use
// it does not; exit before && also leaves it unestablished. Substitution uses are marked captured,
// and one inside a heredoc is found only when the delimiter is unquoted.
TEST(SessionScan, ConditionsAndEstablishment) {
  struct Case {
    const char* line;
    std::vector<Use> uses;
  } cases[] = {
      {"cd repo && korvel sync",
       {{"sync", {"only if `cd repo` succeeded (`&&`)"}, "korvel sync", true, false}}},
      {"cd repo; korvel sync", {{"sync", {}, "korvel sync", false, false}}},
      {"korvel sync; korvel status",
       {{"sync", {}, "korvel sync", true, false}, {"status", {}, "korvel status", true, false}}},
      {"korvel sync && korvel status",
       {{"sync", {}, "korvel sync", true, false},
        {"status", {"only if `korvel sync` succeeded (`&&`)"}, "korvel status", true, false}}},
      {"make || korvel sync", {{"sync", {"only if `make` failed (`||`)"}, "korvel sync", true, false}}},
      {"a && b && korvel sync",
       {{"sync", {"only if the list before it succeeded (`&&`)"}, "korvel sync", true, false}}},
      {"cat notes | korvel sync",
       {{"sync", {"with the output of `cat notes` as its input (`|`)"}, "korvel sync", true, false}}},
      {"cat n > x | korvel sync",
       {{"sync", {"with the output of `cat n` as its input (`|`)"}, "korvel sync", true, false}}},
      {"a && b | korvel sync",
       {{"sync",
         {"only if `a` succeeded (`&&`)", "with the output of `b` as its input (`|`)"},
         "korvel sync",
         true,
         false}}},
      {"(a) && korvel sync", {{"sync", {"only if `a` succeeded (`&&`)"}, "korvel sync", true, false}}},
      {"echo \"$x\" && korvel sync",
       {{"sync", {"only if the command before it succeeded (`&&`)"}, "korvel sync", true, false}}},
      {"exit 3 && korvel sync",
       {{"sync", {"only if `exit 3` succeeded (`&&`)"}, "korvel sync", false, false}}},
      {"make && (korvel sync)", {{"sync", {"only if `make` succeeded (`&&`)"}, "korvel sync", true, false}}},
      {"echo $(korvel status)", {{"status", {}, "korvel status", true, true}}},
      {"(a) $(korvel status)", {{"status", {}, "korvel status", false, true}}},
      {"f() { :; } $(korvel status)", {{"status", {}, "korvel status", false, true}}},
      {"a; echo `korvel open`", {{"open", {}, "korvel open", false, true}}},
      {"cat <<EOF\n$(korvel sync)\nEOF", {{"sync", {}, "korvel sync", false, true}}},
      {"cat <<'EOF'\n$(korvel sync)\nEOF", {}},
  };
  for (const auto& c : cases) expect_uses(c.line, c.uses);
}

// Lists that mix `&&`, `||`, `|` and `;` with groups, substitutions and
// early-exit words: each use keeps the conditions and establishment that
// the segments before it in its list and pipeline give it.
TEST(SessionScan, CompoundListsKeepWhatCameBefore) {
  // These wordings are used when the segment before a use is itself a list or a pipeline rather
  // than one named command.
  const std::string after_list = "only if the list before it succeeded (`&&`)";
  const std::string piped_list = "with the output of the list before it as its input (`|`)";
  // exit, return, eval and a background & leave later uses in the list unestablished, even across
  // a pipe; a use before them, like sync in "korvel sync | exit || korvel open", stays
  // established.
  struct Case {
    const char* line;
    std::vector<Use> uses;
  } cases[] = {
      {"a | b | korvel sync", {{"sync", {piped_list}, "korvel sync", true, false}}},
      {"a && b | c | korvel sync",
       {{"sync", {"only if `a` succeeded (`&&`)", piped_list}, "korvel sync", true, false}}},
      {"a && b | korvel sync | korvel status",
       {{"sync",
         {"only if `a` succeeded (`&&`)", "with the output of `b` as its input (`|`)"},
         "korvel sync",
         true,
         false},
        {"status", {"only if `a` succeeded (`&&`)", piped_list}, "korvel status", true, false}}},
      {"x | y && korvel sync", {{"sync", {after_list}, "korvel sync", true, false}}},
      {"a && b || c | d && korvel sync", {{"sync", {after_list}, "korvel sync", true, false}}},
      {"exit 1 | korvel sync; korvel status",
       {{"sync", {"with the output of `exit 1` as its input (`|`)"}, "korvel sync", false, false},
        {"status", {}, "korvel status", false, false}}},
      {"korvel sync && exit && korvel status",
       {{"sync", {}, "korvel sync", true, false}, {"status", {after_list}, "korvel status", false, false}}},
      {"korvel sync && korvel status; korvel open",
       {{"sync", {}, "korvel sync", true, false},
        {"status", {"only if `korvel sync` succeeded (`&&`)"}, "korvel status", true, false},
        {"open", {}, "korvel open", true, false}}},
      {"korvel sync | exit || korvel open",
       {{"sync", {}, "korvel sync", true, false},
        {"open", {"only if the list before it failed (`||`)"}, "korvel open", false, false}}},
      {"a; b && korvel sync", {{"sync", {"only if `b` succeeded (`&&`)"}, "korvel sync", false, false}}},
      {"eval x | korvel sync",
       {{"sync", {"with the output of `eval x` as its input (`|`)"}, "korvel sync", false, false}}},
      {"{ a; korvel sync; } && korvel status",
       {{"sync", {}, "korvel sync", false, false},
        {"status", {"only if the command before it succeeded (`&&`)"}, "korvel status", true, false}}},
      {"a && { b | korvel sync; }",
       {{"sync",
         {"only if `a` succeeded (`&&`)", "with the output of `b` as its input (`|`)"},
         "korvel sync",
         true,
         false}}},
      {"a && echo $(korvel status) | korvel sync",
       {{"status", {"only if `a` succeeded (`&&`)"}, "korvel status", true, true},
        {"sync",
         {"only if `a` succeeded (`&&`)", "with the output of the command before it as its input (`|`)"},
         "korvel sync",
         true,
         false}}},
      {"{ exit; } && korvel sync | korvel status",
       {{"sync", {"only if `exit` succeeded (`&&`)"}, "korvel sync", false, false},
        {"status",
         {"only if `exit` succeeded (`&&`)", "with the output of `korvel sync` as its input (`|`)"},
         "korvel status",
         false,
         false}}},
      {"a & korvel sync", {{"sync", {}, "korvel sync", false, false}}},
  };
  for (const auto& c : cases) expect_uses(c.line, c.uses);

  // A long list: an early-exit word far back still counts, and a pipeline
  // still names only its own first segment.
  std::string line;
  // Indices 0 to 1999 are the sync uses, 2000 is status after return, and 2001 is open after 2000
  // pipe segments; only got[1] names its single preceding command.
  for (int i = 0; i < 2000; ++i) line += "korvel sync && ";
  line += "return | korvel status && ";
  for (int i = 0; i < 2000; ++i) line += "a | ";
  line += "korvel open";
  auto got = uses_of(line);
  ASSERT_EQ(got.size(), 2002u);
  EXPECT_EQ(got[1].conditions, std::vector<std::string>{"only if `korvel sync` succeeded (`&&`)"});
  EXPECT_TRUE(got[1999].established);
  EXPECT_EQ(got[1999].conditions, std::vector<std::string>{after_list});
  EXPECT_FALSE(got[2000].established);
  EXPECT_EQ(got[2000].conditions,
            (std::vector<std::string>{after_list, "with the output of `return` as its input (`|`)"}));
  EXPECT_FALSE(got[2001].established);
  EXPECT_EQ(got[2001].conditions, (std::vector<std::string>{after_list, piped_list}));
}

// Every use behind one command shares the condition that names it, and
// every use inside the same lists the whole chain: a long command is held
// once, however many session commands follow it, and so is each level of
// a deeply nested line.
TEST(SessionScan, UsesShareWhatNamesTheCommandsBefore) {
  for (const char* line :
       {"make x && korvel sync | korvel sync", "make x || { korvel sync; korvel sync; }",
        "make x | (korvel sync; korvel sync)", "make x && echo $(korvel sync) `korvel sync`"}) {
    LineReading r = parse_shell_line(line);
    ASSERT_TRUE(r.tree) << line;
    std::vector<SessionCommandUse> found;
    collect_session_commands(*r.tree, "", ScanContext{}, found);
    ASSERT_EQ(found.size(), 2u) << line;
    ASSERT_TRUE(found[0].conditions && found[1].conditions) << line;
    const Condition* first = outermost_first(found[0].conditions).front();
    EXPECT_EQ(first->what, "`make x`") << line;
    // Pointers are compared, not text: both uses must reference the same Condition node.
    EXPECT_EQ(first, outermost_first(found[1].conditions).front()) << line;
  }
  LineReading r = parse_shell_line("a && { b | { korvel sync; korvel status; }; }");
  ASSERT_TRUE(r.tree);
  std::vector<SessionCommandUse> found;
  collect_session_commands(*r.tree, "", ScanContext{}, found);
  ASSERT_EQ(found.size(), 2u);
  // Both uses point at one chain, expected at depth 2 for the && on a and the pipe from b that
  // wrap the inner group.
  EXPECT_EQ(found[0].conditions, found[1].conditions);
  EXPECT_EQ(found[0].conditions->depth, 2u);
}

// nohup, timeout with a bare number, exec and time are looked through, and the plain text drops
// quotes around or inside words as well as a 2>&1 redirect. A comment, a quoted variable or
// non-ASCII text keeps the use but gives no plain text. Wrapper options, env, sudo, assignments,
// keywords, a bare or option-only korvel, whoami, and a variable subcommand or program word are
// not recognised.
TEST(SessionScan, RecognitionAndPlainText) {
  struct Case {
    const char* line;
    std::optional<std::string> plain_text;  // nullopt with recognised false: no use
    bool recognised;
  } cases[] = {
      {"korvel --json status", "korvel --json status", true},
      {"'korvel' sync", "korvel sync", true},
      {"nohup korvel sync", "korvel sync", true},
      {"timeout 30 korvel sync", "korvel sync", true},
      {"exec time korvel sync", "korvel sync", true},
      {"korvel sync # note", std::nullopt, true},
      {"korvel sync 2>&1", "korvel sync", true},
      {"korvel join \"$C\"", std::nullopt, true},
      {"korvel sync --channel é", std::nullopt, true},
      {"korvel \"sync\"", "korvel sync", true},
      {"timeout -s 9 30 korvel sync", std::nullopt, false},
      {"nohup -p korvel sync", std::nullopt, false},
      {"env X=1 korvel sync", std::nullopt, false},
      {"sudo korvel sync", std::nullopt, false},
      {"X=1 korvel sync", std::nullopt, false},
      {"if korvel sync; then :; fi", std::nullopt, false},
      {"timeout 30", std::nullopt, false},
      {"korvel --json", std::nullopt, false},
      {"korvel whoami", std::nullopt, false},
      {"korvel $SUB", std::nullopt, false},
      {"kor\"vel\" sync", "korvel sync", true},
      {"\"$K\" sync", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = uses_of(c.line);
    ASSERT_EQ(got.size(), c.recognised ? 1u : 0u) << c.line;
    if (c.recognised) {
      EXPECT_EQ(got[0].plain_text, c.plain_text) << c.line;
    }
  }
}

TEST(SessionScan, ExecutablePathIsAProgramWord) {
  // Given the executable path, the absolute path counts as the program word and stays in the plain
  // text; with an empty exe the same line yields no use.
  expect_uses("/opt/k/bin/korvel sync", {{"sync", {}, "/opt/k/bin/korvel sync", true, false}},
              "/opt/k/bin/korvel");
  expect_uses("/opt/k/bin/korvel sync", {}, "");
  EXPECT_EQ(mentions_in("x /opt/k/bin/korvel status", "/opt/k/bin/korvel"), 1u);
}

TEST(SessionScan, NormalisationsAndMentions) {
  // Neither normalisation keeps quotes, backslashes or non-ASCII characters, as the expected
  // strings show; blank_shell_punctuation also turns tabs and ';' into spaces.
  EXPECT_EQ(blank_shell_punctuation("korvel\tsync;x"), "korvel sync x");
  EXPECT_EQ(strip_quote_chars("'korvel' \"sync\""), "korvel sync");
  EXPECT_EQ(blank_shell_punctuation("é\"a\\"), "  a ");
  EXPECT_EQ(strip_quote_chars("é\"a\\"), " a");

  // Mentions are counted where the parser recognises no use (behind timeout options, env, sudo, an
  // assignment or if, or with quotes inside the word), one per session command; whoami and echo
  // korvel count zero.
  struct Case {
    const char* line;
    std::size_t mentions;
  } cases[] = {
      {"timeout -s 9 30 korvel sync", 1},
      {"env X=1 korvel sync", 1},
      {"sudo korvel sync", 1},
      {"X=1 korvel sync", 1},
      {"if korvel sync; then :; fi", 1},
      {"k'o'rvel sync", 1},
      {"korvel sync; korvel status", 2},
      {"korvel   join x", 1},
      {"korvel whoami", 0},
      {"echo korvel", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_in(c.line), c.mentions) << c.line;

  // Quote characters and backslashes inside the program word, or the executable path, do not hide
  // it, while a space or newline splitting the word does.
  struct MayCase {
    const char* raw;
    const char* exe;
    bool may;
  } mays[] = {
      {"korvel sync", "", true},  {"k'o'r\"v\\el x", "", true},     {"kor vel", "", false},
      {"kor\nvel", "", false},    {"cat <<EOF\nx\nEOF", "", false}, {"/k/b x", "/k/b", true},
      {"/k/'b' x", "/k/b", true}, {"/k/c", "/k/b", false},
  };
  for (const auto& c : mays) EXPECT_EQ(may_name_program(c.raw, c.exe), c.may) << c.raw;

  // True only when invite is the word right after korvel or the executable path; a word in between
  // breaks the pair.
  EXPECT_TRUE(has_korvel_invite_pair("a korvel invite b", ""));
  EXPECT_FALSE(has_korvel_invite_pair("korvel  x invite", ""));
  EXPECT_TRUE(has_korvel_invite_pair("/k invite", "/k"));
}

}  // namespace
}  // namespace korvel::hooks
