/*
 * Tests the rules applied to Bash and tool calls that run korvel. These cover the word helpers
 * (identity flags, subcommand, invite link, which subcommands run without asking, shell quoting),
 * hook_rewrite_answer for PreToolUse and hook_authorize_answer for PermissionRequest. Rewrite
 * cases go through expect_rewrites, which compares summary() strings after expanding {P} into the
 * expected identity prefix. The compound-line cases pin the exact advice text given when a session
 * command sits inside wider shell syntax.
 */
#include "hooks/rules.hpp"

#include <gtest/gtest.h>

#include "hook_fixture.hpp"
#include "hooks/cmd_hook_authorize.hpp"
#include "hooks/cmd_hook_rewrite.hpp"
#include "hooks/session_scan.hpp"

namespace korvel::hooks {
namespace {

using testing::HookFixture;
using testing::summary;

// Stands for the resolved executable path carried in HookEvent; a command may name the binary by
// this path or by the bare word korvel.
constexpr std::string_view kExe = "/opt/k/bin/korvel";
// The reason expected on every ask answer in WholeAnswers.
const std::string kAsk =
    "Korvel: this command reaches beyond this session, so it runs only with your approval.";

// Wraps split_at_spaces, so expectations are compared as the same vector-of-views type the rules
// produce.
std::vector<std::string_view> words_of(std::string_view line) { return split_at_spaces(line); }

// A value is returned whenever any of the three flags appears, as either `--flag value` or
// `--flag=value`. A flag with no following word counts as present with no value, a repeated flag
// keeps its last value, and words that only resemble the flags do not count.
TEST(HookRules, FindIdentityFlags) {
  struct Case {
    const char* words;
    bool present;
    std::optional<std::string> client, session_id, session_file;
  } cases[] = {
      {"sync --json", false, {}, {}, {}},
      {"sync --client codex --session-id S --session-file F", true, "codex", "S", "F"},
      {"--client=codex sync --session-id=S --session-file=", true, "codex", "S", ""},
      {"sync --client", true, {}, {}, {}},
      {"--session-id A --session-id B", true, {}, "B", {}},
      {"--session-i x --clientx y", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto flags = find_identity_flags(words_of(c.words));
    ASSERT_EQ(flags.has_value(), c.present) << c.words;
    if (!flags) continue;
    EXPECT_EQ(flags->client, c.client) << c.words;
    EXPECT_EQ(flags->session_id, c.session_id) << c.words;
    EXPECT_EQ(flags->session_file, c.session_file) << c.words;
  }
  // Each flag is removed together with its value, in both forms, and the other words keep their
  // order.
  EXPECT_EQ(without_identity_flags(words_of("--client c invite --session-id=S --link x")),
            words_of("invite --link x"));
}

TEST(HookRules, WordOperations) {
  // Leading option words are skipped; only options gives nullopt, while an empty word counts as
  // the subcommand.
  EXPECT_EQ(first_subcommand_word(words_of("--json invite --link")), "invite");
  EXPECT_EQ(first_subcommand_word(words_of("--help")), std::nullopt);
  EXPECT_EQ(first_subcommand_word(std::vector<std::string_view>{"-x", ""}), "");

  // An invite link needs the subcommand invite and a later word that is exactly --link or starts
  // with --link=; --linked does not count, and neither does --link after another subcommand.
  struct LinkCase {
    const char* words;
    bool link;
  } links[] = {{"invite --link", true}, {"--json invite --link=x", true}, {"invite x1 --link", true},
               {"invite x1", false},    {"sync --link", false},           {"invite --linked", false}};
  for (const auto& c : links) {
    auto w = words_of(c.words);
    EXPECT_EQ(is_invite_link(first_subcommand_word(w), w), c.link) << c.words;
  }

  // In these cases join, leave, sync, status, open, whoami, help and the list forms of channel and
  // session run without asking. Other channel and session forms, both invite forms, the other
  // subcommands listed, a bare --help and an empty line all need asking.
  struct AskCase {
    const char* words;
    bool without_asking;
  } asks[] = {
      {"join x", true},
      {"leave x", true},
      {"sync --json", true},
      {"--json status", true},
      {"open", true},
      {"channel list", true},
      {"session list --json", true},
      {"whoami", true},
      {"help", true},
      {"channel delete g", false},
      {"channel", false},
      {"session unlink a", false},
      {"invite a@b.c", false},
      {"invite --list", false},
      {"mirror forget abc", false},
      {"workspace list", false},
      {"login", false},
      {"logout", false},
      {"install codex", false},
      {"reset-local", false},
      {"audit", false},
      {"doctor", false},
      {"--help", false},
      {"", false},
  };
  for (const auto& c : asks) EXPECT_EQ(runs_without_asking(words_of(c.words)), c.without_asking) << c.words;
}

// In these cases, a word made only of letters, digits and %+-./:=@_ stays bare; anything else is
// single-quoted with each inner ' written as '\'', and the empty string becomes ''.
TEST(HookRules, ShellQuoteAndPlainText) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {{"/opt/k/bin/korvel", "/opt/k/bin/korvel"},
               {"/tmp/my t.jsonl", "'/tmp/my t.jsonl'"},
               {"it's", "'it'\\''s'"},
               {"", "''"},
               {"é", "'é'"},
               {"a%+-./:=@_Z9", "a%+-./:=@_Z9"}};
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;

  // Both checks agree here: plain words separated by spaces pass, while blank text, ';', a tab,
  // quotes and non-ASCII text fail.
  struct TailCase {
    const char* text;
    bool plain;
  } tails[] = {{"--json", true}, {"sync --json", true}, {"", false},    {"   ", false},
               {"a;b", false},   {"a\tb", false},       {"'x'", false}, {"é", false}};
  for (const auto& c : tails) {
    EXPECT_EQ(is_plain_tail(c.text), c.plain) << c.text;
    EXPECT_EQ(is_plain_line(c.text), c.plain) << c.text;
  }
  EXPECT_EQ(with_trailing_space("p"), "p ");
  // Leading, trailing and repeated spaces produce no empty words.
  EXPECT_EQ(split_at_spaces("  korvel   login "), words_of("korvel login"));
}

// identity false makes the fixture point the event at a transcript that does not exist.
struct RewriteCase {
  const char* command;
  bool identity;
  std::string expected;  // summary(); "{P}" stands for the identity prefix
};

// An empty exe means no executable path is known, so the expected prefix starts with the bare word
// korvel; the transcript path is single-quoted because it holds a space.
void expect_rewrites(const HookFixture& fx, std::string_view exe, const std::vector<RewriteCase>& cases) {
  const std::string program = exe.empty() ? "korvel" : std::string(exe);
  const std::string prefix =
      program + " --client codex --session-id s1 --session-file '" + fx.transcript() + "'";
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // Only the first {P} is replaced; no expected string here holds more than one.
    if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, prefix);
    auto answer = hook_rewrite_answer(HookEvent{fx.bash(c.command, c.identity), std::string(exe)}, "codex");
    EXPECT_EQ(summary(answer), expected) << c.command << (c.identity ? " (identity)" : " (none)");
  }
}

std::string denied(Refusal r) { return "deny: " + std::string(refusal_reason(r)); }

// With identity, a plain korvel line is rewritten to the absolute path plus the identity flags,
// getting allow for the subcommands in runs_without_asking and ask for the rest. A bare korvel,
// --help, non-korvel lines and blank lines get no answer, and an unknown flag such as --session-i
// passes through as an ordinary argument. Without identity, lines that need identity are denied,
// while whoami and a bare korvel get no answer. invite --link is denied with or without identity,
// and an invite behind a wrapper, an assignment or quotes is denied as well.
TEST(HookRewrite, PlainLines) {
  HookFixture fx;
  expect_rewrites(fx, kExe,
                  {
                      {"korvel sync", true, "allow: {P} sync"},
                      {"korvel sync --json", true, "allow: {P} sync --json"},
                      {"/opt/k/bin/korvel   status", true, "allow: {P} status"},
                      {"korvel join x", true, "allow: {P} join x"},
                      {"korvel session list", true, "allow: {P} session list"},
                      {"korvel channel list", true, "allow: {P} channel list"},
                      {"korvel whoami", true, "allow: {P} whoami"},
                      {"korvel   login", true, "ask: {P} login"},
                      {"korvel workspace delete --confirm X", true, "ask: {P} workspace delete --confirm X"},
                      {"korvel channel delete g --confirm g", true, "ask: {P} channel delete g --confirm g"},
                      {"korvel uninstall --all", true, "ask: {P} uninstall --all"},
                      {"korvel logout", true, "ask: {P} logout"},
                      {"korvel session unlink a --channel b", true, "ask: {P} session unlink a --channel b"},
                      {"korvel invite a@b.c", true, "ask: {P} invite a@b.c"},
                      {"korvel invite --list", true, "ask: {P} invite --list"},
                      {"korvel mirror forget abc", true, "ask: {P} mirror forget abc"},
                      {"korvel status --session-i x", true, "allow: {P} status --session-i x"},
                      {"korvel", true, ""},
                      {"korvel --help", true, ""},
                      {"korvel whoami", false, ""},
                      {"korvel", false, ""},
                      {"korvel status", false, denied(Refusal::SessionIdentity)},
                      {"korvel --json sync", false, denied(Refusal::SessionIdentity)},
                      {"korvel invite x1", false, denied(Refusal::InviteIdentity)},
                      {"korvel invite --link", true, denied(Refusal::InviteLink)},
                      {"korvel invite --link", false, denied(Refusal::InviteLink)},
                      {"korvel --json invite --link=x", true, denied(Refusal::InviteLink)},
                      {"korvel invite x1 --link", false, denied(Refusal::InviteLink)},
                      {"nohup korvel invite x1", true, denied(Refusal::InviteWrapper)},
                      {"echo korvel invite", true, denied(Refusal::InviteWrapper)},
                      {"FOO=1 korvel invite a@b.c", true, denied(Refusal::InviteWrapper)},
                      {"korvel invite \"x1\"", true, denied(Refusal::InviteQuoting)},
                      {"ls -la", true, ""},
                      {"   ", true, ""},
                      {"", true, ""},
                  });
}

TEST(HookRewrite, HandTypedIdentity) {
  HookFixture fx;
  // A plain line cannot carry the fixture's transcript path (it holds a space).
  std::filesystem::path plain = fx.dir() / "plain.jsonl";
  std::ofstream(plain) << "{}\n";
  // The path has no space, so the hand-typed line stays plain and its flags can match the event
  // exactly.
  Json event = fx.bash("korvel sync --client codex --session-id s1 --session-file " + plain.string());
  event["transcript_path"] = plain.string();
  // Flags that already equal the event's identity produce no answer: the line runs as typed.
  EXPECT_EQ(summary(hook_rewrite_answer(HookEvent{event, std::string(kExe)}, "codex")), "");
  // Identity flags placed before the subcommand still leave invite --link detectable and denied.
  event["tool_input"]["command"] =
      "korvel --client codex --session-id s1 --session-file " + plain.string() + " invite --link";
  EXPECT_EQ(summary(hook_rewrite_answer(HookEvent{event, std::string(kExe)}, "codex")),
            denied(Refusal::InviteLink));

  // Flags with another session id, only some of the flags, an empty value, or any flags at all
  // when the event has no identity are each denied as HandFlags.
  expect_rewrites(
      fx, kExe,
      {
          {"korvel sync --client codex --session-id s2 --session-file /x", true, denied(Refusal::HandFlags)},
          {"korvel --session-id s1 sync", true, denied(Refusal::HandFlags)},
          {"korvel sync --client= --session-id s1", true, denied(Refusal::HandFlags)},
          {"korvel sync --client codex --session-id s1 --session-file /x", false, denied(Refusal::HandFlags)},
      });
}

// The expected advice is built from fixed pieces: head explains why nothing ran, then comes either
// a list of commands to run one by one, or the detailed text with each session command's
// conditions, and tail closes it. A redirect, a pipe after the command, a tab or a substitution
// gets the short form; &&, ||, a pipe before the command or a preceding command with `;` gets the
// detailed form. A line without identity is denied, and a command reached only through if, a line
// with no session command, or an unparsable line gets no answer.
TEST(HookRewrite, CompoundLines) {
  HookFixture fx;
  const std::string head =
      "deny: Korvel: this command was not run. A session command works only as one plain `korvel …` Bash call: the Korvel hook attaches this session's identity to exactly that, and to nothing wrapped in other shell syntax (a redirect, a pipe, `;`, `&&`, quotes, `cd`). ";
  const std::string tail =
      " Its output and exit status come back to you as they are, so no `2>&1`, pipe or `echo $?` is needed.";
  const std::string detailed =
      "This line made the command depend on other shell logic, so run one at a time, each as its own Bash call with nothing added, and decide the next from the result instead of running them as a list: ";
  const std::string captured =
      " The line captured the command's output in a `$(…)`: run it on its own and read the output as it comes back.";
  const std::string unestablished =
      "came after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established";
  const std::string where =
      " Where that is not established, run the command only if the logic of your line calls for it.";
  const std::string also =
      " The line also names a session command where this hook does not read one (behind a keyword such as `if`, behind an assignment or `env`, or as text): if your line meant to run that one, it needs its own plain Bash call as well.";
  expect_rewrites(
      fx, kExe,
      {
          {"cd repo && korvel sync", true,
           head + detailed + "`korvel sync` ran only if `cd repo` succeeded (`&&`)." + tail},
          {"korvel sync | tee log", true,
           head + "Run this as its own Bash call, with nothing added: `korvel sync`." + tail},
          {"korvel sync > out", true,
           head + "Run this as its own Bash call, with nothing added: `korvel sync`." + tail},
          {"korvel sync; korvel status >x", true,
           head +
               "Run each of these as its own Bash call, in this order, with nothing added: `korvel sync`, then `korvel status`." +
               tail},
          {"echo \"$(korvel status)\"", true,
           head + "Run this as its own Bash call, with nothing added: `korvel status`." + captured + tail},
          {"cd repo; korvel sync; ls", true,
           head + detailed + "`korvel sync` " + unestablished + "." + where + tail},
          {"make && korvel join \"$C\"", true,
           head + detailed +
               "`korvel join …` with plain arguments only (no quotes, variables or substitutions) ran only if `make` succeeded (`&&`)." +
               tail},
          {"korvel sync; if korvel status; then :; fi", true,
           head + detailed + "`korvel sync` ran unconditionally." + also + tail},
          {"x=$((1)) && korvel sync", true,
           head + detailed + "`korvel sync` " + unestablished + "." + where + tail},
          {"exit 3 && korvel sync", true,
           head + detailed +
               "`korvel sync` ran only if `exit 3` succeeded (`&&`), and after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established." +
               where + tail},
          {"korvel\tsync", true,
           head + "Run this as its own Bash call, with nothing added: `korvel sync`." + tail},
          {"cd repo && korvel sync", false, denied(Refusal::SessionIdentity)},
          {"if korvel sync; then :; fi", true, ""},
          {"ls | head", true, ""},
          {"echo $(korvel sync", true, ""},
          {"sudo korvel invite x | cat", true, denied(Refusal::InviteQuoting)},
      });

  // A command over 64 characters that conditions name is quoted in full
  // where the advice first names it and by its first 32 after that, so the
  // advice grows with the line, not its square; each command of the line
  // is quoted in full once.
  const std::string at_limit = "make " + std::string(59, 'x');
  // at_limit is 5 + 59 = 64 characters, so it is always quoted in full; over is 65, so after its
  // first mention it shrinks to its first 32 characters plus the pointer back.
  const std::string over = at_limit + "y";
  const std::string again = "`" + over.substr(0, 32) + "…` (given in full above)";
  const std::string and_pipe = " && korvel sync | korvel status";
  // Both session commands inherit the condition on the first command, and status also gets the
  // pipe from sync.
  auto advice_and_pipe = [&](const std::string& first, const std::string& second) {
    return head + detailed + "`korvel sync` ran only if " + first +
           " succeeded (`&&`); `korvel status` ran only if " + second +
           " succeeded (`&&`) and with the output of `korvel sync` as its input (`|`)." + tail;
  };
  // The third line pipes over into a group, so both uses in the group name it. The fourth holds
  // two separate lists, each with its own copy of over, so each copy is quoted in full once.
  const std::string lines[] = {at_limit + and_pipe, over + and_pipe,
                               over + " | { korvel sync; korvel open; }",
                               over + " && korvel sync; " + over + " && korvel status"};
  expect_rewrites(
      fx, kExe,
      {
          {lines[0].c_str(), true, advice_and_pipe("`" + at_limit + "`", "`" + at_limit + "`")},
          {lines[1].c_str(), true, advice_and_pipe("`" + over + "`", again)},
          {lines[2].c_str(), true,
           head + detailed + "`korvel sync` ran with the output of `" + over +
               "` as its input (`|`); `korvel open` ran with the output of " + again +
               " as its input (`|`)." + tail},
          {lines[3].c_str(), true,
           head + detailed + "`korvel sync` ran only if `" + over +
               "` succeeded (`&&`); `korvel status` ran only if `" + over +
               "` succeeded (`&&`), and after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established." +
               where + tail},
      });
}

// With no executable path, bare korvel is rewritten using the word korvel itself, while an
// absolute path to the binary is not recognised and gets no answer.
TEST(HookRewrite, WithoutExecutablePath) {
  HookFixture fx;
  expect_rewrites(fx, "",
                  {
                      {"korvel sync", true, "allow: {P} sync"},
                      {"/opt/k/bin/korvel sync", true, ""},
                  });
}

// Compares whole answers. updatedInput replaces command but keeps description from tool_input. For
// an MCP tool on the korvel server, client and session_id come from the event and override any
// given values, and a null input becomes an object holding only those two. Without identity that
// tool is denied as DoorwayIdentity, while another server's tool, a non-object event and a
// non-string command get no answer.
TEST(HookRewrite, WholeAnswers) {
  HookFixture fx;
  const std::string q = "'" + fx.transcript() + "'";
  auto dump = [&](const Json& event) {
    auto a = hook_rewrite_answer(HookEvent{event, std::string(kExe)}, "codex");
    return a ? json::dump_compact(*a) : std::string();
  };
  EXPECT_EQ(
      dump(fx.bash("korvel sync --json")),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\",\"updatedInput\":{\"command\":\"/opt/k/bin/korvel --client codex --session-id s1 --session-file " +
          q + " sync --json\",\"description\":\"…\"}}}");
  EXPECT_EQ(
      dump(fx.bash("korvel logout")),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\",\"permissionDecisionReason\":\"" +
          kAsk +
          "\",\"updatedInput\":{\"command\":\"/opt/k/bin/korvel --client codex --session-id s1 --session-file " +
          q + " logout\",\"description\":\"…\"}}}");
  EXPECT_EQ(
      dump(fx.tool("mcp__korvel__open", {{"x", 1}})),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\",\"updatedInput\":{\"client\":\"codex\",\"session_id\":\"s1\",\"x\":1}}}");
  EXPECT_EQ(
      dump(fx.tool("mcp__korvel__open", nullptr)),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\",\"updatedInput\":{\"client\":\"codex\",\"session_id\":\"s1\"}}}");
  EXPECT_EQ(
      dump(fx.tool("mcp__korvel__open", {{"client", "x"}, {"session_id", "other"}})),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\",\"updatedInput\":{\"client\":\"codex\",\"session_id\":\"s1\"}}}");
  EXPECT_EQ(dump(fx.tool("mcp__korvel__open", {{"x", 1}}, false)),
            json::dump_compact(deny_pre_tool_use(std::string(refusal_reason(Refusal::DoorwayIdentity)))));
  EXPECT_EQ(dump(fx.tool("mcp__other__open", {{"x", 1}})), "");
  EXPECT_EQ(dump(Json::array()), "");
  EXPECT_EQ(dump(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", 3}}}}), "");
}

TEST(HookAuthorize, Table) {
  HookFixture fx;
  // The exact prefix the rewrite hook adds, so a request is checked against what that hook would
  // have produced.
  const std::string prefix =
      std::string(kExe) + " --client codex --session-id s1 --session-file '" + fx.transcript() + "'";
  const std::string mismatch =
      "deny: Korvel denied an escalation whose command did not exactly match the current PreToolUse-injected Codex identity.";
  const std::string unverified =
      "deny: Korvel could not verify this PermissionRequest against the exact Codex hook session.";
  // Allow is given only when the command is this prefix followed by a plain subcommand that runs
  // without asking. A bare prefix or a subcommand needing approval gets no answer. Any other line
  // starting with the executable path is denied as a mismatch: extra spaces, shell syntax, quotes,
  // a changed session id, missing flags, or text glued to the quoted path. Without identity the
  // request is denied as unverified, and a line whose program word is not exactly kExe gets no
  // answer.
  struct Case {
    std::string command;
    bool identity;
    std::string expected;
  } cases[] = {
      {prefix + " sync --json", true, "allow"},
      {prefix + " status", true, "allow"},
      {prefix + " channel list", true, "allow"},
      {prefix, true, ""},
      {prefix + " workspace delete --confirm X", true, ""},
      {prefix + " invite --link", true, ""},
      {prefix + " invite a@b.c", true, ""},
      {prefix + "  ", true, mismatch},
      {prefix + " sync; rm x", true, mismatch},
      {prefix + " sync 'a'", true, mismatch},
      {prefix + " invite \"a@b.c\"", true, mismatch},
      {prefix + "x sync", true, mismatch},
      {std::string(kExe) + " --client codex --session-id s2 --session-file '" + fx.transcript() + "' sync",
       true, mismatch},
      {std::string(kExe) + " sync", true, mismatch},
      {std::string(kExe), true, mismatch},
      {prefix + " sync", false, unverified},
      {"ls -la", true, ""},
      {"ls", false, ""},
      {std::string(kExe) + "x sync", true, ""},
  };
  for (const auto& c : cases) {
    Json event = fx.bash(c.command, c.identity, "PermissionRequest");
    EXPECT_EQ(summary(hook_authorize_answer(HookEvent{event, std::string(kExe)}, "codex")), c.expected)
        << c.command;
  }

  // Beyond the table, no answer comes for a different client name, an empty executable path, a
  // PreToolUse event, or a tool other than Bash.
  Json ok = fx.bash(prefix + " sync", true, "PermissionRequest");
  EXPECT_EQ(
      json::dump_compact(*hook_authorize_answer(HookEvent{ok, std::string(kExe)}, "codex")),
      "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"},\"hookEventName\":\"PermissionRequest\"}}");
  EXPECT_FALSE(hook_authorize_answer(HookEvent{ok, std::string(kExe)}, "claude-code"));
  EXPECT_FALSE(hook_authorize_answer(HookEvent{ok, ""}, "codex"));
  EXPECT_FALSE(hook_authorize_answer(HookEvent{fx.bash(prefix + " sync"), std::string(kExe)}, "codex"));
  Json other_tool = ok;
  other_tool["tool_name"] = "Shell";
  EXPECT_FALSE(hook_authorize_answer(HookEvent{other_tool, std::string(kExe)}, "codex"));
}

}  // namespace
}  // namespace korvel::hooks
