/*
 * Tests how each client's installed state is worked out from files under a temporary home and a
 * redirected system root. The inputs are the recorded state, the identity and sync hooks, the MCP
 * server entry, the skill file and the managed requirements file. Each table case writes exactly
 * one file and compares the whole ClientIntegration, so every flag the case does not name must
 * stay false. The lower-level helpers are tested directly too: hook command classification, hook
 * entry collection, deduplication of registered executables and TOML line matching.
 */
#include "clients/integration_state.hpp"

#include <gtest/gtest.h>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/skills.hpp"
#include "foundation/state_paths.hpp"
#include "platform/system_root.hpp"
#include "support/needs.hpp"
#include "support/text_files.hpp"
#include "support/user_home.hpp"

namespace korvel {
namespace {

using testing::kExe;
using testing::put;
using testing::ScopedEnv;
using testing::UserHome;

// Index 1 is Codex and index 0 is Claude Code, the order NothingInstalledReadsAbsent confirms.
ClientIntegration inspect(const UserHome& user, bool codex) {
  return inspect_client_integration(user.home(), user.state_home(), kExe)[codex ? 1 : 0];
}

TEST(ClientIntegrationState, NothingInstalledReadsAbsent) {
  SKIP_WITHOUT_SEAMS();
  UserHome user;
  // Machine-wide files such as the managed requirements file are looked up under this root, so
  // only what the test writes there counts.
  ScopedEnv root("KORVEL_TEST_SYSTEM_ROOT", user.root().string());
  auto both = inspect_client_integration(user.home(), user.state_home(), kExe);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], (ClientIntegration{.client = "claude-code", .state = "absent"}));
  EXPECT_EQ(both[1], (ClientIntegration{.client = "codex", .state = "absent"}));
  EXPECT_FALSE(identity_hook_installed(user.home(), user.state_home()));
}

TEST(ClientIntegrationState, EachFlagFromItsFile) {
  SKIP_WITHOUT_SEAMS();
  // An identity-hook command group. It is spliced into Claude's settings file and Codex's hooks
  // file to show where each one is looked for.
  const std::string rewrite = R"({"hooks":[{"command":"korvel hook-rewrite claude-code"}]})";
  // Among the cases, Claude's file counts hooks only under a "hooks" object while Codex's also
  // accepts a root event list. A command counts only under the "command" key. Any value under
  // mcpServers.korvel counts as the MCP entry. A TOML header counts even when indented or
  // commented, and with CRLF line ends. The skill is current only when it exactly equals the
  // rendered text, and for Codex that text depends on the executable.
  struct Case {
    const char* name;
    bool codex;
    const char* file;  // relative to the home, or "STATE" for integration.json
    std::string text;
    ClientIntegration expected;
  } cases[] = {
      {"recorded state",
       true,
       "STATE",
       R"({"codex":{"state":"removed"}})",
       {.client = "codex", .state = "removed"}},
      {"a state in another case",
       false,
       "STATE",
       R"({"claude-code":{"state":"Integrated"}})",
       {.client = "claude-code", .state = "absent"}},
      {"identity hook under another event",
       false,
       ".claude/settings.json",
       R"({"hooks":{"Stop":[)" + rewrite + "]}}",
       {.client = "claude-code", .state = "absent", .hook = true}},
      {"a legacy root list in Claude's file is not looked at",
       false,
       ".claude/settings.json",
       R"({"PreToolUse":[)" + rewrite + "]}",
       {.client = "claude-code", .state = "absent"}},
      {"a Codex legacy root list is",
       true,
       ".codex/hooks.json",
       R"({"PreToolUse":[)" + rewrite + "]}",
       {.client = "codex", .state = "absent", .hook = true}},
      {"a command under another key is not korvel's",
       true,
       ".codex/hooks.json",
       R"({"hooks":{"Stop":[{"hooks":[{"cmd":"k hook-sync codex"}]}]}})",
       {.client = "codex", .state = "absent"}},
      {"sync hook",
       true,
       ".codex/hooks.json",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"k hook-sync codex"}]}]}})",
       {.client = "codex", .state = "absent", .sync_hook = true}},
      {"any korvel value counts as the MCP entry",
       false,
       ".claude.json",
       R"({"mcpServers":{"korvel":null}})",
       {.client = "claude-code", .state = "absent", .mcp = true}},
      {"a commented header",
       true,
       ".codex/config.toml",
       "x = 1\r\n  [mcp_servers.korvel]   # ours\r\n",
       {.client = "codex", .state = "absent", .mcp = true}},
      {"another table",
       true,
       ".codex/config.toml",
       "[mcp_servers.korvel2]\n",
       {.client = "codex", .state = "absent"}},
      {"the current skill",
       false,
       ".claude/skills/korvel/SKILL.md",
       claude_skill_text(),
       {.client = "claude-code", .state = "absent", .skill = true, .skill_current = true}},
      {"a skill with a newline added",
       false,
       ".claude/skills/korvel/SKILL.md",
       claude_skill_text() + "\n",
       {.client = "claude-code", .state = "absent", .skill = true}},
      {"a skill that is not UTF-8",
       false,
       ".claude/skills/korvel/SKILL.md",
       "\xff",
       {.client = "claude-code", .state = "absent"}},
      {"the Codex skill for this executable",
       true,
       ".agents/skills/korvel/SKILL.md",
       render_codex_skill(kExe),
       {.client = "codex", .state = "absent", .skill = true, .skill_current = true}},
      {"the Codex skill for another one",
       true,
       ".agents/skills/korvel/SKILL.md",
       render_codex_skill("/other"),
       {.client = "codex", .state = "absent", .skill = true}},
  };
  for (const auto& c : cases) {
    UserHome user;
    ScopedEnv root("KORVEL_TEST_SYSTEM_ROOT", user.root().string());
    std::string_view file = c.file;
    // "STATE" selects the integration record under the state home; any other name is a path
    // relative to the home.
    put(file == "STATE" ? integration_record_path(user.state_home()) : user.home() / file, c.text);
    EXPECT_EQ(inspect(user, c.codex), c.expected) << c.name;
  }
}

// A managed requirements file that starts with the managed header sets the managed flag and both
// Codex hook flags. A file with a different first line does not, and Claude Code never reads it as
// managed.
TEST(ClientIntegrationState, TheManagedFileStandsForBothCodexHooks) {
  SKIP_WITHOUT_SEAMS();
  UserHome user;
  ScopedEnv root("KORVEL_TEST_SYSTEM_ROOT", user.root().string());
  put(managed_requirements_path(), std::string(kManagedHeader) + "\n[features]\n");
  EXPECT_EQ(managed_requirements_path(), user.root() / "etc/codex/requirements.toml");
  ClientIntegration codex = inspect(user, true);
  EXPECT_TRUE(codex.managed && codex.hook && codex.sync_hook);
  EXPECT_TRUE(identity_hook_installed(user.home(), user.state_home()));
  EXPECT_FALSE(inspect(user, false).managed);

  put(managed_requirements_path(), "# Managed by the Korvel macOS package. Reinstall Korvel to update!\n");
  EXPECT_FALSE(inspect(user, true).managed);
}

// A command classifies only when a program, bare or single- or double-quoted, is followed by a
// known hook subcommand. The result is the role and the unquoted program path. No program, an
// empty quoted program or an unknown subcommand gives nullopt.
TEST(ClientIntegrationState, ClassifyHookCommands) {
  using R = std::optional<std::pair<HookRole, std::string>>;
  struct Case {
    std::string_view command;
    R expected;
  } cases[] = {
      {R"("/usr/local/bin/korvel" hook-sync codex)", std::pair{HookRole::Sync, "/usr/local/bin/korvel"}},
      {"'/opt/k' hook-authorize codex", std::pair{HookRole::Permission, "/opt/k"}},
      {"'/a b/korvel' hook-rewrite claude-code", std::pair{HookRole::Identity, "/a b/korvel"}},
      {" hook-sync codex", std::nullopt},
      {"'' hook-rewrite x", std::nullopt},
      {"korvel hook-syncx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_hook_command(c.command), c.expected) << c.command;
  EXPECT_EQ(hook_role_text(HookRole::Identity), "identity hook");

  // Key A's group is reported before key B's although B is written first, so events are read in
  // key order. Both duplicate rewrite entries are counted, and "ls" is skipped, giving three
  // entries.
  Json container =
      json::parse(R"({"B":[{"hooks":[{"command":"/k hook-sync c"},{"command":"ls"}]}],)"
                  R"("A":[{"hooks":[{"command":"/k hook-rewrite c"},{"command":"/k hook-rewrite c"}]}]})")
          .value();
  auto entries = inspect_hook_entries(&container);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], std::pair(HookRole::Identity, std::string("/k")));
  EXPECT_EQ(entries[2], std::pair(HookRole::Sync, std::string("/k")));
  // A null container gives no entries instead of failing.
  EXPECT_TRUE(inspect_hook_entries(nullptr).empty());

  // An entry with the same client, role and path as an existing one is not added again. A
  // different role adds a second entry, so the list ends with two.
  std::vector<RegisteredExecutable> list;
  add_registered_executable(list, "codex", "sync hook", "/k");
  add_registered_executable(list, "codex", "sync hook", "/k");
  add_registered_executable(list, "codex", "doorway", "/k");
  EXPECT_EQ(list.size(), 2u);
}

TEST(ClientIntegrationState, TomlLineTests) {
  // The header matches with leading spaces and a trailing comment, but not as a sub-table or a
  // commented-out line.
  EXPECT_TRUE(has_mcp_server_table("[mcp_servers.korvel]"));
  EXPECT_TRUE(has_mcp_server_table("  [mcp_servers.korvel]   # ours"));
  EXPECT_FALSE(has_mcp_server_table("[mcp_servers.korvel.env]"));
  EXPECT_FALSE(has_mcp_server_table("# [mcp_servers.korvel]"));
  // The command value is read only as a double-quoted string that ends the line, with trailing
  // white space allowed and escapes decoded. A trailing comment, a different key, a single-quoted
  // string or no value all give nullopt.
  struct Case {
    std::string_view line;
    std::optional<std::string> value;
  } cases[] = {
      {R"(command = "/usr/local/bin/korvel")", "/usr/local/bin/korvel"},
      {" command=\"a\\u0062\\\"c\"\t\r", "ab\"c"},
      {R"(command = "/k" # comment)", std::nullopt},
      {R"(commands = "/k")", std::nullopt},
      {R"(command = '/k')", std::nullopt},
      {"command", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_server_command_value(c.line), c.value) << c.line;
  // Writing a value with json_string_literal and reading it back must give the original bytes,
  // including quotes, a backslash, control characters and non-ASCII text.
  EXPECT_EQ(mcp_server_command_value("command = " + json_string_literal("a\"\\\n\x01\x7f/é")),
            "a\"\\\n\x01\x7f/é");
}

}  // namespace
}  // namespace korvel
