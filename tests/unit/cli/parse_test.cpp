/*
 * Tests the command-line parser from end to end. `parse_line` runs the same steps as a real run:
 * `args::parse` over the command tree, `take_identity`, then `commands_from_matches`. It returns
 * either a Cli or the exit status and text a real run would print. Tables of accepted, refused,
 * hook, identity and help lines check the resulting values, statuses and messages. Further tests
 * check the rendered help texts, that each command struct binds exactly its subcommand's argument
 * ids, and the number converters.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "cli/convert.hpp"
#include "cli/hook_args.hpp"
#include "cli/invocation.hpp"
#include "cli/tree.hpp"

namespace korvel {
namespace {

using Argv = std::vector<std::string>;

// `cli` is set only on success; on failure `status` and `text` carry what the process would end
// with.
struct Parsed {
  std::optional<Cli> cli;
  int status = 0;  // of a parse that ended the process
  std::string text;
};

// Identity options are taken out of the matches first; the rest is then converted into a Commands
// value.
Parsed parse_line(const Argv& argv) {
  auto m = args::parse(cli_command(), argv, "korvel");
  // Parse failures bring their own status: 0 for help, version and refused hook lines, and 2 for
  // other refusals, as the tests below expect.
  if (!m) return {std::nullopt, m.error().status, m.error().text};
  IdentityOptions identity = take_identity(*m);
  auto c = commands_from_matches(*m);
  // A conversion failure always ends with status 2 and its message.
  if (!c) return {std::nullopt, 2, c.error().message};
  return {Cli{std::move(identity), std::move(*c)}, 0, {}};
}

// Each argument is bracketed so that empty or spaced values show in failure output, e.g.
// {"status", ""} becomes "korvel [status] []".
std::string show(const Argv& argv) {
  std::string s = "korvel";
  for (const auto& a : argv) s += " [" + a + "]";
  return s;
}

// The installed hooks' lines skip the parser and must come out as it reads
// them; every other line is left to it.
TEST(Parse, InstalledHookLinesReadWithoutTheTree) {
  // These five exact lines must come out of `installed_hook_command` just as the full parse reads
  // them, with empty identity options.
  for (const Argv& argv :
       {Argv{"hook-rewrite", "claude-code"}, Argv{"hook-rewrite", "codex"}, Argv{"hook-sync", "claude-code"},
        Argv{"hook-sync", "codex"}, Argv{"hook-authorize", "codex"}}) {
    Parsed parsed = parse_line(argv);
    ASSERT_TRUE(parsed.cli) << show(argv);
    EXPECT_EQ(parsed.cli->identity, IdentityOptions{}) << show(argv);
    EXPECT_EQ(installed_hook_command(argv), parsed.cli->command) << show(argv);
    // What lets them skip the start-up steps too.
    for (bool resetting : {false, true}) {
      // Both resetting values are tried, since the plan may depend on it.
      InvocationPlan plan = plan_invocation(parsed.cli->command, resetting);
      EXPECT_FALSE(plan.recorded) << show(argv);
      EXPECT_EQ(plan.admission, Admission::None) << show(argv);
    }
  }
  // Near misses get nothing from `installed_hook_command`: the wrong client for authorize, an
  // unknown or missing target, extra options, help, a leading identity option, a non-hook command,
  // and an empty line.
  for (const Argv& argv :
       {Argv{"hook-authorize", "claude-code"}, Argv{"hook-rewrite", "other"}, Argv{"hook-rewrite"},
        Argv{"hook-sync", "codex", "--min-interval-secs", "0"}, Argv{"hook-rewrite", "codex", "--help"},
        Argv{"--client", "codex", "hook-rewrite", "codex"}, Argv{"sync", "codex"}, Argv{}})
    EXPECT_FALSE(installed_hook_command(argv)) << show(argv);
}

// Each accepted line must convert to exactly the expected Commands value.
TEST(Parse, AcceptedLinesGiveTheirValues) {
  namespace ws = workspace_cmd;
  namespace ch = channel_cmd;
  // The largest 64-bit unsigned value, which `--delay` must still accept.
  const std::string max_u64 = "18446744073709551615";
  // Some rows to note: an empty `--user` is kept as an empty string; a bare `--email` gives an
  // empty email; option-looking values such as "-tok-en" are taken as positionals by join and
  // accept; "-wt" is a short option with its value attached; "1e3" parses as 1000; audit's limit
  // defaults to 50.
  struct Case {
    Argv argv;
    Commands expected;
  } cases[] = {
      {{"reset-local", "inventory", "--user", "", "--user-home", "/h", "--state-home", "/s", "--journal", "j",
        "--reset-id", "r"},
       cmd::ResetLocal{.mode = ResetMode::Inventory,
                       .user = "",
                       .user_home = "/h",
                       .state_home = "/s",
                       .journal = "j",
                       .reset_id = "r"}},
      {{"reset-local", "reopen", "--user", "u", "--user-home", "/h", "--state-home", "/s", "--journal=j",
        "--reset-id", "r"},
       cmd::ResetLocal{.mode = ResetMode::Reopen,
                       .user = "u",
                       .user_home = "/h",
                       .state_home = "/s",
                       .journal = "j",
                       .reset_id = "r"}},
      {{"login"}, cmd::Login{}},
      {{"login", "--email"}, cmd::Login{.email = ""}},
      {{"login", "--email", "a@b.c"}, cmd::Login{.email = "a@b.c"}},
      {{"login", "--email=a@b.c"}, cmd::Login{.email = "a@b.c"}},
      {{"logout"}, cmd::Logout{}},
      {{"whoami", "--json"}, cmd::Whoami{.json = true}},
      {{"workspace", "create", "team"}, cmd::Workspace{ws::Create{.name = "team"}}},
      {{"workspace", "list", "--json"}, cmd::Workspace{ws::List{.json = true}}},
      {{"workspace", "use", "--none"}, cmd::Workspace{ws::Use{.none = true}}},
      {{"workspace", "use", "team"}, cmd::Workspace{ws::Use{.name = "team"}}},
      {{"workspace", "members", "-w", "t"}, cmd::Workspace{ws::Members{{.workspace = "t"}}}},
      {{"workspace", "storage", "--workspace", "t"}, cmd::Workspace{ws::Storage{{.workspace = "t"}}}},
      {{"workspace", "freeze", "-wt"}, cmd::Workspace{ws::Freeze{{.workspace = "t"}}}},
      {{"workspace", "unfreeze"}, cmd::Workspace{ws::Unfreeze{}}},
      {{"workspace", "export", "--json"}, cmd::Workspace{ws::Export{{.json = true}}}},
      {{"workspace", "leave", "-w", "t", "--json"},
       cmd::Workspace{ws::Leave{{.workspace = "t", .json = true}}}},
      {{"workspace", "delete", "--confirm", "id1", "--export", "--dry-run"},
       cmd::Workspace{ws::Delete{.confirm = "id1", .export_ = true, .dry_run = true}}},
      {{"workspace", "join", "-tok-en"}, cmd::Workspace{ws::Join{.token = "-tok-en"}}},
      {{"workspace", "join", "--json", "--x"}, cmd::Workspace{ws::Join{.token = "--x", .json = true}}},
      {{"channel", "create", "c1", "--intent", "why"},
       cmd::Channel{ch::Create{.name = "c1", .intent = "why"}}},
      {{"channel", "intent", "c1", "new text", "-w", "t"},
       cmd::Channel{ch::Intent{.name = "c1", .text = "new text", .workspace = "t"}}},
      {{"channel", "list"}, cmd::Channel{ch::List{}}},
      {{"channel", "list", "--archived"}, cmd::Channel{ch::List{.archived = true}}},
      {{"channel", "archive", "#c"}, cmd::Channel{ch::Archive{{.name = "#c"}}}},
      {{"channel", "unarchive", "c", "--json"}, cmd::Channel{ch::Unarchive{{.name = "c", .json = true}}}},
      {{"channel", "delete", "c", "--confirm", "c", "--dry-run"},
       cmd::Channel{ch::Delete{.name = "c", .confirm = "c", .dry_run = true}}},
      {{"invite"}, cmd::Invite{}},
      {{"invite", "a@b.c", "--link", "--list", "--revoke", "i", "-w", "t", "--json"},
       cmd::Invite{
           .email = "a@b.c", .link = true, .list = true, .revoke = "i", .workspace = "t", .json = true}},
      {{"accept", "-abc"}, cmd::Accept{.url_or_token = "-abc"}},
      {{"accept", "--json", "https://x/?t=1"}, cmd::Accept{.url_or_token = "https://x/?t=1", .json = true}},
      {{"join", "#c", "-w", "t"}, cmd::Join{{.channel = "#c", .workspace = "t"}}},
      {{"leave", "c", "--workspace", "t"}, cmd::Leave{{.channel = "c", .workspace = "t"}}},
      {{"session", "list"}, cmd::Session{session_cmd::List{}}},
      {{"session", "unlink", "s1", "--channel", "c", "--source", "codex", "-w", "t"},
       cmd::Session{
           session_cmd::Unlink{.session = "s1", .source = "codex", .channel = "c", .workspace = "t"}}},
      {{"sync"}, cmd::Sync{}},
      {{"sync", "--background", "--delay", "30", "--claimed-at", "1000.25"},
       cmd::Sync{.background = true, .delay = 30, .claimed_at = 1000.25}},
      {{"sync", "--claimed-at", "12.5", "--claim-due", "1e3", "--continuation", "--lifecycle", "L"},
       cmd::Sync{.claim_due = 1000.0, .continuation = true, .claimed_at = 12.5, .lifecycle = "L"}},
      {{"sync", "--delay", max_u64}, cmd::Sync{.delay = 18446744073709551615ull}},
      {{"sync", "--channel", "c", "--dry-run", "--json"},
       cmd::Sync{.channel = "c", .dry_run = true, .json = true}},
      {{"status"}, cmd::Status{}},
      {{"open", "--json"}, cmd::Open{.json = true}},
      {{"install", "codex", "--dry-run", "--managed-hook"},
       cmd::Install{.target = "codex", .dry_run = true, .managed_hook = true}},
      {{"uninstall", "claude-code", "--purge-local"},
       cmd::Uninstall{.target = "claude-code", .purge_local = true}},
      {{"uninstall", "--all"}, cmd::Uninstall{.all = true}},
      {{"uninstall", "--all", "--dry-run", "--user", "bob"},
       cmd::Uninstall{.all = true, .user = "bob", .dry_run = true}},
      {{"uninstall", "--all", "--as-target-user"}, cmd::Uninstall{.all = true, .as_target_user = true}},
      {{"mirror", "forget", "ch-1"}, cmd::Mirror{mirror_cmd::Forget{.channel_id = "ch-1"}}},
      {{"audit"}, cmd::Audit{.limit = 50}},
      {{"audit", "--limit", "+7", "-w", "t"}, cmd::Audit{.workspace = "t", .limit = 7}},
      {{"hook-rewrite", "claude-code"}, cmd::HookRewrite{.target = "claude-code"}},
      {{"hook-authorize", "codex"}, cmd::HookAuthorize{.target = "codex"}},
      {{"hook-sync", "claude-code"}, cmd::HookSync{.target = "claude-code"}},
      {{"hook-sync", "codex", "--min-interval-secs", "0.5"},
       cmd::HookSync{.target = "codex", .min_interval_secs = 0.5}},
      {{"install-managed-codex-hook"}, cmd::InstallManagedCodexHook{}},
      {{"mcp"}, cmd::Mcp{}},
      {{"mcp", "--label", "anything at all", "--resume-fd", "2147483647"},
       cmd::Mcp{.label = "anything at all", .resume_fd = 2147483647}},
      {{"mcp", "--resume-fd=-2147483648", "--handoff-probe"},
       cmd::Mcp{.resume_fd = -2147483648, .handoff_probe = true}},
      {{"engagement"}, cmd::Engagement{}},
      {{"doctor", "--bundle", "/tmp/b.zip", "--json"}, cmd::Doctor{.json = true, .bundle = "/tmp/b.zip"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse_line(c.argv);
    ASSERT_TRUE(p.cli) << show(c.argv) << "\n" << p.text;
    // The variant index is compared first, so a wrong alternative shows up apart from a wrong
    // field.
    EXPECT_EQ(p.cli->command.index(), c.expected.index()) << show(c.argv);
    EXPECT_TRUE(p.cli->command == c.expected) << show(c.argv);
  }
}

// Every refused line ends with status 2, and its text contains the given fragment. Note that
// "--delay -5" counts as a missing value, because "-5" reads as an option, while "--delay=-5"
// reaches the number parser. Mode names are case-sensitive, and an empty `--user-home` is refused.
TEST(Parse, RefusedLinesExitTwo) {
  // One more than the largest 64-bit unsigned value, so `--limit` must refuse it as too large.
  const std::string too_big = "18446744073709551616";
  // Bytes that are not valid UTF-8, used to check that string values are refused.
  const std::string bad_utf8 = "\xff\xfe";
  struct Case {
    Argv argv;
    std::string_view says;  // part of the message, when it matters
  } cases[] = {
      {{"--client", "other", "status"}, "possible values: claude-code, codex"},
      {{"--client", "codex"}, "requires a subcommand"},
      {{"--client"}, "a value is required"},
      {{"status", "--session-id"}, "a value is required"},
      {{"status", "--session-id", bad_utf8}, "invalid UTF-8"},
      {{"status", "--session-file", bad_utf8}, "invalid UTF-8"},
      {{"status", "--session-i", "x"}, "unexpected argument '--session-i'"},
      {{"status", "--js"}, "unexpected argument '--js'"},
      {{"--client", "codex", "status", "--client", "codex"}, "cannot be used multiple times"},
      {{"status", "--json", "--json"}, "cannot be used multiple times"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"uninstall"}, "<CLIENT>"},
      {{"uninstall", "codex", "--all"}, "cannot be used with"},
      {{"uninstall", "codex", "--dry-run"}, "requires '--all'"},
      {{"uninstall", "codex", "--user", "bob"}, "requires '--all'"},
      {{"uninstall", "codex", "--as-target-user"}, "requires '--all'"},
      {{"install"}, "<CLIENT>"},
      {{"install", "--client", "codex"}, "<CLIENT>"},
      {{"install", "other"}, "possible values"},
      {{"sync", "--delay", "-5"}, "a value is required"},
      {{"sync", "--delay=-5"}, "invalid digit"},
      {{"sync", "--delay", "1.5"}, "invalid digit"},
      {{"sync", "--delay", ""}, "empty string"},
      {{"sync", "--delay", "+"}, "invalid digit"},
      {{"sync", "--claimed-at", "abc"}, "invalid float"},
      {{"sync", "--claimed-at", "0x10"}, "invalid float"},
      {{"sync", "-w", "t"}, "unexpected argument '-w'"},
      {{"audit", "--limit", "7x"}, "invalid digit"},
      {{"audit", "--limit", too_big}, "too large"},
      {{"mcp", "--resume-fd", "2147483648"}, "is not in -2147483648..=2147483647"},
      {{"mcp", "--resume-fd=-2147483649"}, "is not in"},
      {{"reset-local", "Inventory", "--user", "u", "--user-home", "/h", "--state-home", "/s", "--journal",
        "j", "--reset-id", "r"},
       "possible values: inventory, apply, verify, reopen"},
      {{"reset-local", "apply", "--user", "u", "--user-home", "", "--state-home", "/s", "--journal", "j",
        "--reset-id", "r"},
       "--user-home"},
      {{"reset-local", "apply", "--user", "u"}, "--user-home"},
      {{"workspace", "use"}, "<NAME>"},
      {{"workspace", "use", "t", "--none"}, "cannot be used with"},
      {{"workspace", "delete", "--dry-run"}, "--confirm"},
      {{"workspace", "create", "t", "-w", "x"}, "unexpected argument '-w'"},
      {{"workspace", "list", "--workspace", "x"}, "unexpected argument"},
      {{"workspace", "join", "t", "-w", "x"}, "unexpected argument"},
      {{"channel", "delete", "c", "--dry-run"}, "--confirm"},
      {{"channel", "delete", "--confirm", "c"}, "<NAME>"},
      {{"channel", "intent", "c"}, "<TEXT>"},
      {{"channel", "create", "c"}, "--intent"},
      {{"channel", "create", "c", "--intent", bad_utf8}, "invalid UTF-8"},
      {{"session", "unlink", "s"}, "--channel"},
      {{"session", "unlink", "s", "--channel", "c", "--source", "x"}, "possible values"},
      {{"join"}, "<CHANNEL>"},
      {{"join", "-c"}, "unexpected argument '-c'"},
      {{"accept"}, "<URL_OR_TOKEN>"},
      {{"accept", "a", "b"}, "unexpected argument 'b'"},
      {{"whoami", "--json=yes"}, "unexpected value"},
      {{"status", "-V"}, "unexpected argument '-V'"},
      {{"status", "--version"}, "unexpected argument '--version'"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"workspace", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"workspace", "--json"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    Parsed p = parse_line(c.argv);
    EXPECT_FALSE(p.cli) << show(c.argv);
    EXPECT_EQ(p.status, 2) << show(c.argv) << "\n" << p.text;
    // Every row gives a fragment, so the search always tests something.
    EXPECT_NE(p.text.find(c.says), std::string::npos) << show(c.argv) << "\n" << p.text;
  }
}

// A client blocks the tool call or the turn's end on status 2, so a hook
// line that cannot run ends quietly instead.
TEST(Parse, RefusedHookLinesEndQuietlyWithStatusZero) {
  // Hook lines that fail in any way, whether by an unsupported client, unknown or missing target,
  // extra positional, bad number or unknown option, end with status 0 and no text.
  const Argv cases[] = {
      {"hook-authorize", "claude-code"},
      {"hook-rewrite", "gemini"},
      {"hook-sync", "gemini"},
      {"hook-sync"},
      {"hook-rewrite", "codex", "extra"},
      {"hook-sync", "codex", "--min-interval-secs", "soon"},
      {"--client", "codex", "hook-authorize", "--bogus"},
  };
  for (const auto& argv : cases) {
    Parsed p = parse_line(argv);
    EXPECT_FALSE(p.cli) << show(argv);
    EXPECT_EQ(p.status, 0) << show(argv);
    EXPECT_EQ(p.text, "") << show(argv);
  }
  // Help for a hook command is still printed, with status 0.
  Parsed help = parse_line({"hook-authorize", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.text.starts_with("Hook plumbing: authorize")) << help.text;
  // A valid hook line still parses, so the quiet refusals above are not refusing everything.
  EXPECT_TRUE(parse_line({"hook-authorize", "codex"}).cli);
}

// Identity options are accepted before, after or between subcommand levels, and an empty session
// id is kept as empty rather than absent.
TEST(Parse, IdentityOptionsAtAnyDepth) {
  struct Case {
    Argv argv;
    IdentityOptions identity;
  } cases[] = {
      {{"--client", "codex", "--session-id", "S", "--session-file", "F", "status"}, {"codex", "S", "F"}},
      {{"status", "--client", "codex", "--session-id", "S", "--session-file", "F"}, {"codex", "S", "F"}},
      {{"--client=codex", "workspace", "--session-id", "S", "list", "--session-file", "F"},
       {"codex", "S", "F"}},
      {{"--session-id", "S", "status"}, {std::nullopt, "S", std::nullopt}},
      {{"status", "--session-id", ""}, {std::nullopt, "", std::nullopt}},
      {{"status"}, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse_line(c.argv);
    ASSERT_TRUE(p.cli) << show(c.argv) << "\n" << p.text;
    EXPECT_EQ(p.cli->identity.client, c.identity.client) << show(c.argv);
    EXPECT_EQ(p.cli->identity.session_id, c.identity.session_id) << show(c.argv);
    EXPECT_EQ(p.cli->identity.session_file, c.identity.session_file) << show(c.argv);
  }
}

// Help and version end with status 0. The `help` subcommand, `help` nested under a group, and
// `--help` on the leaf all print the same text.
TEST(Parse, HelpAndVersionExitZero) {
  const std::string version_line = "korvel " + std::string(build::kVersion) + "\n";
  struct Case {
    Argv argv;
    std::string starts;
  } cases[] = {
      {{"--version"}, version_line},
      {{"-V"}, version_line},
      {{"--help"}, "Korvel — "},
      {{"-h"}, "Korvel — "},
      {{"help"}, "Korvel — "},
      {{"help", "workspace", "create"}, "Create a workspace"},
      {{"workspace", "help", "create"}, "Create a workspace"},
      {{"workspace", "create", "--help"}, "Create a workspace"},
      {{"hook-sync", "--help"}, "Hook plumbing: read one lifecycle event"},
      {{"accept", "-h"}, "Accept a workspace invitation"},
  };
  for (const auto& c : cases) {
    Parsed p = parse_line(c.argv);
    EXPECT_EQ(p.status, 0) << show(c.argv) << "\n" << p.text;
    EXPECT_TRUE(p.text.starts_with(c.starts)) << show(c.argv) << "\n" << p.text;
  }
}

// An empty line or a bare group prints its usage with status 2, but without an "error:" line.
TEST(Parse, BareGroupsShowTheirHelpWithStatusTwo) {
  for (const Argv& argv : {Argv{}, Argv{"workspace"}, Argv{"channel"}, Argv{"session"}, Argv{"mirror"}}) {
    Parsed p = parse_line(argv);
    EXPECT_EQ(p.status, 2) << show(argv);
    EXPECT_NE(p.text.find("Usage: korvel"), std::string::npos) << show(argv);
    EXPECT_EQ(p.text.find("error:"), std::string::npos) << show(argv);
  }
}

// The visible commands must be listed in this order; each search starts at the last match.
TEST(Help, RootListsVisibleCommandsAndEndsWithQuickStart) {
  std::string help = args::render_help(cli_command(), {}, "korvel");
  const char* visible[] = {"reset-local", "login",      "logout",  "whoami",    "workspace", "channel",
                           "invite",      "accept",     "join",    "leave",     "session",   "sync",
                           "status",      "open",       "install", "uninstall", "mirror",    "audit",
                           "mcp",         "engagement", "doctor",  "help"};
  size_t at = 0;
  for (const char* name : visible) {
    // The trailing space keeps a name from matching a longer one, e.g. "install" does not match
    // "install-managed-codex-hook".
    auto pos = help.find("\n  " + std::string(name) + " ", at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos;
  }
  // Hidden hook commands and the identity options must not appear in the root help.
  for (const char* hidden : {"hook-rewrite", "hook-authorize", "hook-sync", "install-managed-codex-hook",
                             "--client <", "--session-id", "--session-file"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  EXPECT_TRUE(help.ends_with("KORVEL_SUPABASE_URL / KORVEL_ANON_KEY.\n"));
  // The quick start section follows a blank line, and the help ends with the environment variable
  // line checked above.
  EXPECT_NE(help.find("\n\nQUICK START:\n  korvel install claude-code        one-time"), std::string::npos);
}

// Sync help shows its user options but none of the background plumbing options; uninstall hides
// `--as-target-user` but shows `--purge-local`.
TEST(Help, SubcommandsHideTheirHiddenOptions) {
  std::string_view sync_path[] = {"sync"};
  std::string sync = args::render_help(cli_command(), sync_path, "korvel");
  for (const char* shown : {"--channel <NAME>", "--dry-run", "--json", "--help"})
    EXPECT_NE(sync.find(shown), std::string::npos) << shown;
  for (const char* hidden :
       {"--background", "--delay", "--claim-due", "--continuation", "--claimed-at", "--lifecycle"})
    EXPECT_EQ(sync.find(hidden), std::string::npos) << hidden;
  std::string_view uninstall_path[] = {"uninstall"};
  std::string uninstall = args::render_help(cli_command(), uninstall_path, "korvel");
  EXPECT_EQ(uninstall.find("--as-target-user"), std::string::npos);
  EXPECT_NE(uninstall.find("--purge-local"), std::string::npos);
}

// Help speaks to the person running the command: no word on field ids, on
// why an option is named as it is, or on the plan step that brought it.
TEST(Help, TextsDescribeTheCommandNotTheCode) {
  // Returns the first banned phrase found in the lowercased text, or a "step" followed by a digit,
  // optionally after one space or hyphen. For example, "see Step 3 here" returns "step 3 h", the 8
  // characters from the match.
  auto note_in = [](std::string_view text) -> std::string {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"field id", "on purpose", "named `--", "(b6)"})
      if (lower.find(word) != std::string::npos) return std::string(word);
    // Every occurrence of "step" is checked, not just the first.
    for (std::size_t at = lower.find("step"); at != std::string::npos; at = lower.find("step", at + 1)) {
      std::size_t next = at + 4;
      if (next < lower.size() && (lower[next] == ' ' || lower[next] == '-')) ++next;
      if (next < lower.size() && std::isdigit(static_cast<unsigned char>(lower[next])))
        return lower.substr(at, 8);
    }
    return {};
  };
  std::vector<std::pair<std::string, std::string_view>> texts;
  // A recursive lambda that takes itself as a parameter; it collects each command's about text and
  // each argument's help, tagged with its path.
  auto walk = [&](auto& self, const args::Command& c, const std::string& path) -> void {
    texts.emplace_back(path, c.about);
    for (const auto& a : c.args) texts.emplace_back(path + " " + std::string(a.id), a.help);
    for (const auto& sub : c.subcommands) self(self, sub, path + " " + std::string(sub.name));
  };
  walk(walk, cli_command(), "korvel");
  // The count floor guards against a walk that collects almost nothing and so passes trivially.
  ASSERT_GT(texts.size(), 100u);
  for (const auto& [where, text] : texts) EXPECT_EQ(note_in(text), "") << where << ": " << text;
}

// Usage lines put required options after [OPTIONS] and before the positionals; reset-local has no
// [OPTIONS] at all.
TEST(Help, UsageLinesNameRequiredOptions) {
  using Path = std::vector<std::string_view>;
  struct Case {
    Path path;
    std::string_view usage;
  } cases[] = {
      {{"logout"}, "korvel logout"},
      {{"uninstall"}, "korvel uninstall [OPTIONS] [CLIENT]"},
      {{"workspace", "delete"}, "korvel workspace delete [OPTIONS] --confirm <ID>"},
      {{"channel", "create"}, "korvel channel create [OPTIONS] --intent <TEXT> <NAME>"},
      {{"session", "unlink"}, "korvel session unlink [OPTIONS] --channel <NAME> <SESSION>"},
      {{"reset-local"},
       "korvel reset-local --user <USER> --user-home <USER_HOME> --state-home <STATE_HOME> --journal <JOURNAL> --reset-id <RESET_ID> <MODE>"},
  };
  for (const auto& c : cases) {
    std::string help = args::render_help(cli_command(), c.path, "korvel");
    EXPECT_NE(help.find("\nUsage: " + std::string(c.usage) + "\n"), std::string::npos) << help;
  }
}

// Defaults are string views; the same data pointer from two separately built trees shows that both
// point into shared storage rather than each build's own strings.
TEST(Tree, DefaultTextsAreSharedAcrossBuilds) {
  // Dereferences `default_value` directly, so the queried arguments must have a default.
  auto find_default = [](const args::Command& root, std::string_view sub, std::string_view id) {
    for (const auto& c : root.subcommands)
      if (c.name == sub)
        for (const auto& a : c.args)
          if (a.id == id) return *a.default_value;
    return std::string_view{};
  };
  args::Command a = build_cli_command();
  args::Command b = build_cli_command();
  EXPECT_EQ(find_default(a, "sync", "delay"), "0");
  EXPECT_EQ(find_default(a, "audit", "limit"), "50");
  EXPECT_EQ(find_default(a, "sync", "delay").data(), find_default(b, "sync", "delay").data());
  EXPECT_EQ(find_default(a, "audit", "limit").data(), find_default(b, "audit", "limit").data());
}

// Hand-built matches: no subcommand, an unknown subcommand name, and reset-local with only mode
// and user, where the first missing required argument named is user_home.
TEST(Convert, MissingPiecesAreNamed) {
  args::Matches empty;
  auto c = commands_from_matches(empty);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "a subcommand is required but one was not provided");

  args::Matches unknown;
  unknown.sub_name = "nope";
  unknown.sub = std::make_unique<args::Matches>();
  c = commands_from_matches(unknown);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the subcommand 'nope' wasn't recognized");

  args::Matches reset;
  reset.sub_name = "reset-local";
  reset.sub = std::make_unique<args::Matches>();
  // Relies on reset-local being the tree's first subcommand.
  reset.sub->command = &cli_command().subcommands.front();
  reset.sub->values.emplace("mode", ResetMode::Apply);
  reset.sub->values.emplace("user", std::string("u"));
  c = commands_from_matches(reset);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the following required argument was not provided: user_home");
}

// The argument ids each command struct binds, with its group's members.
template <typename Group>
void expect_fields_match_tree(const args::Command& parent, std::string_view path) {
  // For each variant alternative, finds the subcommand named `kName`. If the struct has a `sub`
  // member, it recurses into that group; otherwise it compares the ids bound by `fields()` with
  // the ids the tree defines.
  auto check = [&]<typename C>(std::type_identity<C>) {
    const args::Command* tree = nullptr;
    for (const auto& sub : parent.subcommands)
      if (sub.name == C::kName) tree = &sub;
    std::string where = std::string(path) + " " + std::string(C::kName);
    ASSERT_NE(tree, nullptr) << where;
    if constexpr (requires { C{}.sub; }) {
      expect_fields_match_tree<decltype(C{}.sub)>(*tree, where);
    } else {
      std::set<std::string_view> bound, defined;
      // `fields()` returns a tuple of descriptors, each of which has an `id`.
      std::apply([&](const auto&... f) { (bound.insert(f.id), ...); }, C::fields());
      for (const auto& a : tree->args) defined.insert(a.id);
      EXPECT_EQ(bound, defined) << where;
    }
  };
  // An immediately invoked lambda that runs the check for every alternative of the group.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(std::type_identity<std::variant_alternative_t<I, Group>>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Group>>{});
  // Equal counts mean the tree has no more subcommands than the group has alternatives.
  EXPECT_EQ(parent.subcommands.size(), std::variant_size_v<Group>) << path;
}

TEST(Convert, EveryStructBindsExactlyItsCommandsArguments) {
  expect_fields_match_tree<Commands>(cli_command(), "korvel");
}

// Taking an id the matches do not define aborts, and so does taking a defined id as the wrong
// type. The top-level matches do not define `json`; only whoami's sub-matches do.
TEST(ConvertDeathTest, AnIdTheCommandDoesNotDefineAborts) {
  auto whoami = args::parse(cli_command(), Argv{"whoami", "--json"}, "korvel");
  ASSERT_TRUE(whoami);
  EXPECT_DEATH(args::take_flag(*whoami->sub, "jsno"), "internal error: argument 'jsno' is not defined");
  EXPECT_DEATH(args::take<std::string>(*whoami, "json"), "internal error: argument 'json' is not defined");
  EXPECT_DEATH(args::take<std::string>(*whoami->sub, "json"),
               "argument 'json' holds a value of another type");
  // The death tests run in child processes, so the flag is still there to be taken here.
  EXPECT_TRUE(args::take_flag(*whoami->sub, "json"));
}

// parse_u64 accepts a leading plus but refuses "-0" and a leading space. parse_f64 accepts "5.",
// ".5", inf and NaN, but refuses hex floats, a bare exponent and trailing characters.
TEST(Values, NumberConversions) {
  EXPECT_EQ(args::parse_u64("0").value(), 0u);
  EXPECT_EQ(args::parse_u64("+7").value(), 7u);
  EXPECT_FALSE(args::parse_u64("-0"));
  EXPECT_FALSE(args::parse_u64(" 1"));
  EXPECT_EQ(args::parse_i32("-2147483648").value(), -2147483648);
  EXPECT_FALSE(args::parse_i32("99999999999999999999"));
  EXPECT_EQ(args::parse_f64("5.").value(), 5.0);
  EXPECT_EQ(args::parse_f64(".5").value(), 0.5);
  EXPECT_EQ(args::parse_f64("-1.5E-1").value(), -0.15);
  EXPECT_TRUE(args::parse_f64("inf").has_value());
  EXPECT_TRUE(args::parse_f64("NaN").has_value());
  for (const char* bad : {"", ".", "e5", "1e", "1.5.", " 1", "1 ", "0x1p3", "infx"})
    EXPECT_FALSE(args::parse_f64(bad)) << bad;
}

}  // namespace
}  // namespace korvel
