/*
 * Checks `parse_shell_line` by drawing each parsed tree as a compact string and comparing it with
 * an expected picture. The tables cover list operators, words and redirections, here-documents and
 * malformed input, and each also checks the `evaluable` flag. Separate tests check the per-word
 * `plain`/`bare` flags and the nesting and work limits. `render_line` and `render_segments` call
 * each other, so one is declared before both are defined. `expect_reading` is the shared check
 * that every table runs over its cases.
 */
#include "hooks/shell_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::hooks {
namespace {

// `None` gives an empty token, so the first segment of a list starts with no prefix. `Newline` is
// drawn as "nl" because a literal newline would be invisible in the picture.
std::string op_token(ListOp op) {
  switch (op) {
    case ListOp::None:
      return "";
    case ListOp::Semicolon:
      return ";";
    case ListOp::Background:
      return "&";
    case ListOp::And:
      return "&&";
    case ListOp::Or:
      return "||";
    case ListOp::Pipe:
      return "|";
    case ListOp::Newline:
      return "nl";
  }
  // Reached only for a value that none of the listed enumerators match.
  return "?";
}

// A compact picture of a tree: [words] for a command, (…) for a group,
// {…} for an embedded group, $(…) for a capture ($!(…) after a group),
// each segment led by its operator; & backgrounded, # comment, > redirection.
std::string render_segments(const std::vector<Segment>& segments);

// Draws the segments first, then appends each top-level capture as " <<$(…)". In the here-document
// table these captures come from unquoted bodies; for example "cat <<EOF\n$(korvel sync)\nEOF"
// draws as "[cat]> <<$([korvel sync])".
std::string render_line(const ParsedLine& line) {
  std::string out = render_segments(line.segments);
  for (const auto& c : line.captures) out += " <<$(" + render_line(c) + ")";
  return out;
}

// Every segment after the first is preceded by a space and then its operator. So "(a; b) && c"
// draws as "([a] ;[b]) &&[c]", and a brace group "{ a; b; } | c" is drawn with the same
// parentheses.
std::string render_segments(const std::vector<Segment>& segments) {
  std::string out;
  for (const Segment& s : segments) {
    if (!out.empty()) out += ' ';
    out += op_token(s.operator_before);
    if (s.kind() == Segment::Kind::Group) {
      out += "(" + render_segments(s.segments()) + ")";
    } else {
      std::string body;
      // Words are joined by single spaces using their unquoted text, so quoting disappears: "echo
      // 'a b'" yields "[echo a b]".
      for (const auto& w : s.words()) body += (body.empty() ? "" : " ") + w.text;
      for (const auto& g : s.embedded_groups()) body += " {" + render_segments(g) + "}";
      // A capture flagged `after_group` is drawn with "$!(" rather than "$(", as with "echo
      // ${a$(korvel sync)}".
      for (const auto& c : s.captures())
        body += std::string(c.after_group ? " $!(" : " $(") + render_line(c.line) + ")";
      out += "[" + body + "]";
      // Both flags are drawn after the closing bracket, so "cmd 2>err" becomes "[cmd]>" and the
      // redirection target itself is not shown.
      if (s.has_trailing_comment) out += '#';
      if (s.has_redirection) out += '>';
    }
    // This applies to groups as well as commands, so "(a) &" draws as "([a])&".
    if (s.backgrounded) out += '&';
  }
  return out;
}

// When `tree` is null, the parse must give no tree and `evaluable` is not checked.
struct LineCase {
  const char* line;
  const char* tree;  // nullptr: no tree
  bool evaluable;
};

void expect_reading(const LineCase& c) {
  LineReading r = parse_shell_line(c.line);
  if (!c.tree) {
    // gtest evaluates the streamed message only when the expectation fails, that is only when a
    // tree exists, so `*r.tree` is never dereferenced on an empty optional here.
    EXPECT_FALSE(r.tree.has_value()) << c.line << " gave " << render_line(*r.tree);
    return;
  }
  // Stops this case before the dereference below when no tree was produced.
  ASSERT_TRUE(r.tree.has_value()) << c.line;
  EXPECT_EQ(render_line(*r.tree), c.tree) << c.line;
  EXPECT_EQ(r.evaluable, c.evaluable) << c.line;
}

// Some cases produce the same picture but a different flag: "a &! b" and "a &| b" draw like "a &
// b" but are not evaluable. A trailing ";" or "&&" is dropped. A backslash-newline after a space
// joins two words ("[a b]"), while one with no space before it glues them into "ab" and is not
// evaluable.
TEST(ShellLineLists, Table) {
  const LineCase cases[] = {
      {"a && b || c", "[a] &&[b] ||[c]", true},
      {"a |& b", "[a] |[b]", true},
      {"a &", "[a]&", true},
      {"a & b", "[a]& &[b]", true},
      {"a &! b", "[a]& &[b]", false},
      {"a &| b", "[a]& &[b]", false},
      {"a &&\nb", "[a] &&[b]", true},
      {"a\nb", "[a] nl[b]", true},
      {"a ;", "[a]", true},
      {"a &&", "[a]", true},
      {"(a; b) && c", "([a] ;[b]) &&[c]", true},
      {"{ a; b; } | c", "([a] ;[b]) |[c]", true},
      {"(a) &", "([a])&", true},
      {"()", "()", false},
      {"f () { a; }", "[f {} {[a]}]", false},
      {"(a) b", "([a]) [b]", false},
      {"(a) 2>x", "([a]) []>", true},
      {"a; ((1 < 2))", "[a] ;[ {[ {[1 2]}]}]", false},
      {"{a", "[{a]", false},
      {"{ a }", "([a])", false},
      {"[[ a && b ]]", "[[[ a] &&[b ]]]", false},
      {"[[ -n x ]] && korvel sync", "[[[ -n x ]]] &&[korvel sync]", true},
      {"case x in", "[case x in]", false},
      {"echo a#b", "[echo a#b]", true},
      {"echo a # note", "[echo a]#", true},
      {"(echo a)#b", "([echo a]) [#b]", false},
      {"=x y", "[=x y]", false},
      {"a \\\nb", "[a b]", true},
      {"a\\\nb", "[ab]", false},
  };
  // An `ASSERT` failure inside `expect_reading` returns only from that call, so the remaining
  // cases still run.
  for (const auto& c : cases) expect_reading(c);
}

// Parameter expansions draw as a bare "$" word. Backquote and `$(…)` captures keep a "`" or "$"
// word followed by the captured line. Every redirection form collapses to the trailing '>', and
// accepted forms such as "2>&1" stay evaluable while others like ">!" or "12>" do not.
TEST(ShellLineWords, Table) {
  const LineCase cases[] = {
      {"x=$((1+2))", "[x=$ {[ {[1+2]}]}]", false},
      {"echo $[1+2]", "[echo $[1+2]]", false},
      {"echo ${HOME}", "[echo $]", true},
      {"echo ${HOME:-x y}", "[echo $]", true},
      {"echo ${a/b/c}", "[echo $]", true},
      {"echo ${a?b}", "[echo $]", false},
      {"echo ${a$(korvel sync)}", "[echo $ $!([korvel sync])]", false},
      {"echo \"$HOME\"", "[echo $HOME]", true},
      {"echo é", "[echo é]", true},
      {"echo file{1,2}", "[echo file{1,2}]", false},
      {"echo $'a\\'b'", "[echo a'b]", true},
      {"echo 'a b' \"c\\\"d\"", "[echo a b c\"d]", true},
      {"echo \"a\\x\"", "[echo a\\x]", true},
      {"echo `korvel sync`", "[echo ` $([korvel sync])]", true},
      {"echo `a; (`", "[echo `]", false},
      {"echo $(korvel status)", "[echo $ $([korvel status])]", true},
      {"echo $(a ;; b)", "[echo $]", false},
      {"echo \"$(korvel status)\"", "[echo $ $([korvel status])]", true},
      {"echo $(echo \")\")", "[echo $ $([echo )])]", true},
      {"echo $$ $", "[echo $ $]", true},
      {"cmd 2>err", "[cmd]>", true},
      {"cmd 12>err", "[cmd]>", false},
      {"cmd >>> x", "[cmd]>", false},
      {"cmd <<< x", "[cmd]>", true},
      {"cmd >| x 2>&1 <&0", "[cmd]>", true},
      {"cmd >! x", "[cmd]>", false},
      {"cmd &> x", "[cmd]>", true},
      {"cmd >", "[cmd]>", false},
      {"cmd > $(korvel sync)", "[cmd $([korvel sync])]>", true},
      {"korvel sync 2>&1", "[korvel sync]>", true},
  };
  for (const auto& c : cases) expect_reading(c);
}

// Only unquoted delimiters ("EOF", not "'EOF'" or "\EOF") have their bodies searched for captures.
// Lines after the closing delimiter continue the list, as in "[cat]> nl[echo]". A body that is
// never closed, or a delimiter that is badly quoted or expanded, gives no tree.
TEST(ShellLineHereDocuments, Table) {
  const LineCase cases[] = {
      {"cat <<EOF\n$(korvel sync)\nEOF", "[cat]> <<$([korvel sync])", true},
      {"cat <<'EOF'\n$(korvel sync)\nEOF", "[cat]>", true},
      {"cat <<\\EOF\n`korvel sync`\nEOF\necho", "[cat]> nl[echo]", true},
      {"cat <<-EOF\n\tx\n\tEOF\n", "[cat]>", true},
      {"cat <<EOF; echo b\nx\nEOF\necho c", "[cat]> ;[echo b] nl[echo c]", true},
      {"cat <<A <<B\na\nA\nb\nB", "[cat]>", true},
      {"cat <<EOF\n`korvel status`\n$((1))\nEOF", "[cat]> <<$([korvel status])", false},
      {"cat <<EOF\nx \\\nEOF\nEOF", "[cat]>", true},
      {"x=$(cat <<EOF\nhi\nEOF\n)", "[x=$ $([cat]>)]", true},
      {"cat <<EOF", nullptr, false},
      {"cat <<EOF\nx", nullptr, false},
      {"cat <<EOF'\nx\nEOF", nullptr, false},
      {"cat <<\"EOF\nx\nEOF", nullptr, false},
      {"cat << \nx", nullptr, false},
      {"cat <<EOF$x\nEOF", nullptr, false},
      {"cat <<EOF 'a\nb'\nEOF", nullptr, false},
      {"echo $(cat <<EOF)\nx\nEOF", nullptr, false},
  };
  for (const auto& c : cases) expect_reading(c);
}

// Leading, doubled or dangling operators, unterminated quotes or expansions, and mismatched
// brackets all make the parse yield no tree.
TEST(ShellLineMalformed, Table) {
  const LineCase cases[] = {
      {"; korvel sync", nullptr, false},
      {"a ;; b", nullptr, false},
      {"a && && b", nullptr, false},
      {"echo \"x", nullptr, false},
      {"echo 'x", nullptr, false},
      {"echo $'x", nullptr, false},
      {"echo `x", nullptr, false},
      {"echo ${x", nullptr, false},
      {"echo $(x", nullptr, false},
      {"(a", nullptr, false},
      {"a)", nullptr, false},
      {"}", nullptr, false},
      {"a }", nullptr, false},
      {"{ a )", nullptr, false},
      {"( a }", nullptr, false},
      {"a\n; b", nullptr, false},
      {"| a", nullptr, false},
      {"a & && b", nullptr, false},
  };
  for (const auto& c : cases) expect_reading(c);
}

// Going by the cases, an unquoted ASCII name is both plain and bare. Quoting or escaping it keeps
// it plain but not bare. Non-ASCII or comma text stays bare without being plain, and an empty
// quoted word or one with an expansion is neither.
TEST(ShellLineWords, FlagsOfOneWord) {
  struct Case {
    const char* line;
    bool plain;
    bool bare;
  } cases[] = {
      {"korvel", true, true},      {"'korvel'", true, false}, {"\\korvel", true, false},
      {"\"$HOME\"", false, false}, {"é", false, true},        {"a,b", false, true},
      {"''", false, false},        {"$'sync'", true, false},  {"$'s\\ync'", false, false},
  };
  for (const auto& c : cases) {
    LineReading r = parse_shell_line(c.line);
    // Guards the `[0]` indexing on the next line.
    ASSERT_TRUE(r.tree && r.tree->segments.size() == 1 && r.tree->segments[0].words().size() == 1) << c.line;
    const ShellWord& w = r.tree->segments[0].words()[0];
    EXPECT_EQ(w.plain, c.plain) << c.line;
    EXPECT_EQ(w.bare, c.bare) << c.line;
  }
}

// Returns n copies of s, or an empty string when n is zero or negative.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ShellLineBounds, DepthAndWork) {
  // Sixty-four nested groups are accepted and sixty-five are refused, which pins the nesting limit
  // between them.
  EXPECT_TRUE(parse_shell_line(repeat("(", 64) + "a" + repeat(")", 64)).tree);
  EXPECT_FALSE(parse_shell_line(repeat("(", 65) + "a" + repeat(")", 65)).tree);
  EXPECT_FALSE(parse_shell_line("echo " + repeat("$(", 70) + "a" + repeat(")", 70)).tree);
  EXPECT_FALSE(parse_shell_line("echo " + repeat("${a", 70) + repeat("}", 70)).tree);
  EXPECT_FALSE(parse_shell_line("echo " + repeat("`echo \\", 70)).tree);

  // Each failed level is parsed again as text: without the work budget,
  // forty levels would take 2^40 passes.
  std::string doubling = "x";
  // Each level holds ";;", which fails as a list, so the capture is retried as text one level
  // deeper.
  for (int i = 0; i < 40; ++i) doubling = "$(" + doubling + " ;; )";
  EXPECT_FALSE(parse_shell_line("echo " + doubling).tree);

  // A long line that is merely long stays within the budget.
  std::string wide =
      "cat <<EOF\n" + repeat("$(echo a) `b` ${c} line\n", 4000) + "EOF\n" + repeat("a; ", 4000);
  // The line has four thousand here-document lines, each with three captures, followed by four
  // thousand list items.
  EXPECT_TRUE(parse_shell_line(wide).tree);
}

}  // namespace
}  // namespace korvel::hooks
