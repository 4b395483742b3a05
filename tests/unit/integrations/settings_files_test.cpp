/*
 * Tests how the client planners build the file writes for an install. Each test makes a fresh
 * UserHome, seeds any existing files with put, runs plan_claude_code or plan_codex, and inspects
 * the result. In each PlannedWrite, contents is the whole file to write, shown is the part shown
 * in a dry run, others is set when the file keeps anything besides korvel's entries, and mode is
 * the file mode. Plans also carry removals and a directory. Most cases compare parsed JSON, so key
 * order matters only where exact text is checked. Refusals are Usage errors whose text names the
 * file and tells how to fix it.
 */
#include <gtest/gtest.h>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/hook_entries.hpp"
#include "clients/settings_json.hpp"
#include "clients/skills.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/install_plan.hpp"
#include "plan_support.hpp"

namespace korvel {
namespace {

using testing::kExe;
using testing::planned;
using testing::planned_json;
using testing::put;
using testing::target_in;
using testing::UserHome;

// Used only on texts the tests build themselves to be valid JSON.
Json parsed(std::string_view text) { return json::parse(text).value(); }

// Expected PreToolUse group for one matcher: a single command hook that runs the executable with
// hook-rewrite and the client name. The executable defaults to kExe and the client to the JSON
// settings client.
std::string identity_group(std::string_view matcher, std::string_view exe = kExe,
                           std::string_view client = "claude-code") {
  return R"({"hooks":[{"command":")" + std::string(exe) + " hook-rewrite " + std::string(client) +
         R"(","type":"command"}],"matcher":")" + std::string(matcher) + R"("})";
}

// Expected sync group: hook-sync with the given timeout and no matcher.
std::string sync_group(int timeout, std::string_view exe = kExe, std::string_view client = "claude-code") {
  return R"({"hooks":[{"command":")" + std::string(exe) + " hook-sync " + std::string(client) +
         R"(","timeout":)" + std::to_string(timeout) + R"(,"type":"command"}]})";
}

TEST(ClaudeSettings, AFreshAccountGetsExactlyKorvelsEntries) {
  UserHome user;
  auto plan = plan_claude_code(target_in(user));
  ASSERT_TRUE(plan) << plan.error().text();
  const PlannedWrite* settings = planned(*plan, claude_settings_path(user.home()));
  ASSERT_TRUE(settings);
  const std::string mirror = (mirror_root(user.state_home())).string();
  // A fresh settings file gets two PreToolUse groups, one for Bash and one for korvel's MCP tools.
  // It gets the same sync group with timeout 10 under SessionEnd, Stop and StopFailure, and lists
  // the mirror root in additionalDirectories.
  Json expected = parsed(R"({"hooks":{"PreToolUse":[)" + identity_group("Bash") + "," +
                         identity_group("mcp__korvel__.*") + R"(],"SessionEnd":[)" + sync_group(10) +
                         R"(],"Stop":[)" + sync_group(10) + R"(],"StopFailure":[)" + sync_group(10) +
                         R"(]},"permissions":{"additionalDirectories":[")" + mirror + R"("]}})");
  // The expected value goes through json::dump_pretty, so exact text equality also pins the
  // formatter.
  EXPECT_EQ(settings->contents, json::dump_pretty(expected));
  // With nothing foreign in the file, the dry-run view is the whole file and others is false.
  EXPECT_EQ(settings->shown, settings->contents);
  EXPECT_FALSE(settings->others);
  EXPECT_EQ(settings->mode, 0644u);
  // keys in byte order inside an item and a group, no final newline
  EXPECT_NE(settings->contents.find("\"command\": \"/opt/korvel/bin/korvel hook-sync claude-code\",\n"
                                    "            \"timeout\": 10,\n            \"type\": \"command\""),
            std::string::npos);
  EXPECT_FALSE(settings->contents.ends_with("\n"));

  // The MCP registration file is written with mode 0600, unlike the 0644 of the settings file.
  const PlannedWrite* claude_json = planned(*plan, claude_json_path(user.home()));
  ASSERT_TRUE(claude_json);
  EXPECT_EQ(
      claude_json->contents,
      "{\n  \"mcpServers\": {\n    \"korvel\": {\n      \"alwaysLoad\": true,\n      \"args\": [\n"
      "        \"mcp\",\n        \"--label\",\n        \"claude-code\"\n      ],\n      \"command\": \"/opt/korvel/bin/korvel\",\n      \"type\": \"stdio\"\n    }\n  }\n}");
  EXPECT_EQ(claude_json->mode, 0600u);
  // The third write is the skill file. A fresh install removes nothing and asks for the mirror
  // root as its directory.
  ASSERT_EQ(plan->writes.size(), 3u);
  EXPECT_EQ(plan->writes[2].path, claude_skill_path(user.home()));
  EXPECT_TRUE(plan->removals.empty());
  EXPECT_EQ(plan->directory, mirror_root(user.state_home()));
}

TEST(ClaudeSettings, KorvelsOldEntriesAreReplacedAndEverythingElseKept) {
  const std::string foreign = R"({"hooks":[{"command":"lint --fix","type":"command"}],"matcher":"Bash"})";
  const std::string old_exe = "/old/korvel";
  struct Case {
    const char* name;
    std::string before;  // settings.json
    const char* pointer;
    std::string expected;
  } cases[] = {
      {"foreign group first, korvel's two groups once",
       R"({"hooks":{"PreToolUse":[)" + foreign + "," + identity_group("Bash", old_exe) + "," +
           identity_group("mcp__korvel__.*", old_exe) + "]}}",
       "/hooks/PreToolUse",
       "[" + foreign + "," + identity_group("Bash") + "," + identity_group("mcp__korvel__.*") + "]"},
      {"a shared group keeps its foreign item",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"say done","type":"command"},{"command":"/old/korvel hook-sync claude-code","type":"command"}]}]}})",
       "/hooks/Stop", R"([{"hooks":[{"command":"say done","type":"command"}]},)" + sync_group(10) + "]"},
      {"an emptied event goes, an empty one stays",
       R"({"hooks":{"Notification":[],"Stop":[)" + sync_group(10, old_exe) + "]}}", "/hooks/Notification",
       "[]"},
      {"the mirror entry is not repeated", "", "/permissions/additionalDirectories", ""},
      {"a text that only begins with the mirror does not count", "", "/permissions/additionalDirectories",
       ""},
      {"a repeated key keeps its last value", R"({"model":"a","model":"b"})", "/model", R"("b")"},
      {"numbers keep their kind", R"({"n":{"i":-3,"u":18446744073709551615,"f":1.5,"g":2.0}})", "/n",
       R"({"f":1.5,"g":2.0,"i":-3,"u":18446744073709551615})"},
  };
  for (auto& c : cases) {
    UserHome user;
    const std::string mirror = (mirror_root(user.state_home())).string();
    // The mirror path depends on each case's own UserHome, so these two cases get their texts
    // here, picked by name prefix.
    if (std::string_view(c.name).starts_with("the mirror")) {
      // A list that already holds the mirror keeps a single copy of it.
      c.before = R"({"permissions":{"additionalDirectories":["/a",")" + mirror + R"("]}})";
      c.expected = R"(["/a",")" + mirror + R"("])";
    } else if (std::string_view(c.name).starts_with("a text")) {
      // A path that only starts with the mirror root does not count as the mirror, so the mirror
      // is appended after it.
      c.before = R"({"permissions":{"additionalDirectories":[")" + mirror + R"(/x"]}})";
      c.expected = R"([")" + mirror + R"(/x",")" + mirror + R"("])";
    }
    put(claude_settings_path(user.home()), c.before);
    auto plan = plan_claude_code(target_in(user));
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
    Json after = planned_json(*plan, claude_settings_path(user.home()));
    EXPECT_EQ(after.at(Json::json_pointer(c.pointer)), parsed(c.expected)) << c.name;
    EXPECT_TRUE(planned(*plan, claude_settings_path(user.home()))->others) << c.name;
  }
}

TEST(ClaudeSettings, AFileKorvelCannotUnderstandIsRefusedAndNamed) {
  const std::string invalid =
      "{} exists but is not valid JSON — fix it (or move it aside) and re-run `korvel install`.";
  const std::string huge =
      "{} holds an integer beyond 64 bits, which korvel could not write back exactly — fix it (or move it aside) and re-run `korvel install`.";
  const std::string fix = " — fix it and re-run `korvel install`.";
  struct Case {
    bool claude_json;  // else settings.json
    std::string text;
    std::string message;  // "{}" stands for the file's path
  } cases[] = {
      {false, "", invalid},
      {false, "{\"a\":1,}", invalid},
      {false, "{\"a\":\"\xff\"}", invalid},
      {false, "{}\0{}", invalid},
      {false, "[]", "{} is not a JSON object" + fix},
      {false, "{\"n\":18446744073709551616}", huge},
      {false, "{\"n\":-9223372036854775809}", huge},
      {false, "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
       "{} nests arrays and objects more than 512 deep — fix it (or move it aside) and re-run `korvel install`."},
      {false, R"({"hooks":[]})", "\"hooks\" in {} is not an object" + fix},
      {false, R"({"hooks":null})", "\"hooks\" in {} is not an object" + fix},
      {false, R"({"hooks":{"Stop":{}}})", "existing Stop config is not a list"},
      {false, R"({"permissions":[]})", "\"permissions\" in {} is not an object" + fix},
      {false, R"({"permissions":{"additionalDirectories":"x"}})",
       "\"permissions.additionalDirectories\" in {} is not a list" + fix},
      {true, R"({"mcpServers":[]})", "\"mcpServers\" in {} is not an object" + fix},
  };
  // The initializer above builds std::string from a const char*, which stops at the embedded NUL.
  // This resets case 3 with an explicit length of 5 so the NUL and the second object reach the
  // parser.
  cases[3].text = std::string("{}\0{}", 5);
  for (const auto& c : cases) {
    UserHome user;
    fs::path path = c.claude_json ? claude_json_path(user.home()) : claude_settings_path(user.home());
    put(path, c.text);
    auto plan = plan_claude_code(target_in(user));
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().kind, ErrorKind::Usage) << c.text;
    std::string expected = c.message;
    // Only the first "{}" is a placeholder for the path. The Stop message has none and stays as
    // written.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(plan.error().text(), expected) << c.text.substr(0, 40);
  }
}

TEST(ClaudeSettings, AMissingFileCountsAsEmptyAndAnUnreadableOneIsAnError) {
  UserHome user;
  EXPECT_TRUE(plan_claude_code(target_in(user)));
  // A directory at the file's path cannot be read as a file, and the error must name that path.
  // The earlier call shows that a missing file is treated as empty.
  fs::create_directories(claude_json_path(user.home()));  // a directory where the file should be
  auto plan = plan_claude_code(target_in(user));
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().text().find(claude_json_path(user.home()).string()), std::string::npos);
}

TEST(ClaudeSettings, ADryRunShowsOnlyKorvelsEntries) {
  UserHome user;
  put(claude_settings_path(user.home()),
      R"({"env":{"API_TOKEN":"sk-secret"},"hooks":{"PreToolUse":[{"hooks":[{"command":"audit","type":"command"}]}]}})");
  put(claude_json_path(user.home()),
      R"({"mcpServers":{"other":{"headers":{"Authorization":"Bearer hidden"}}},"projects":{}})");
  auto plan = plan_claude_code(target_in(user));
  ASSERT_TRUE(plan);
  // No dry-run view may show a foreign value from either file, such as the env token, the other
  // server's header or the foreign hook.
  for (const PlannedWrite& w : plan->writes) {
    EXPECT_EQ(w.shown.find("secret"), std::string::npos) << w.path;
    EXPECT_EQ(w.shown.find("hidden"), std::string::npos) << w.path;
    EXPECT_EQ(w.shown.find("audit"), std::string::npos) << w.path;
  }
  // contents still carries the foreign values, so hiding them in shown does not drop them from the
  // write.
  EXPECT_NE(planned(*plan, claude_settings_path(user.home()))->contents.find("sk-secret"), std::string::npos);
  Json shown = parsed(planned(*plan, claude_json_path(user.home()))->shown);
  // shown keeps the mcpServers object with korvel's server as its only member, while others
  // records that the other server still exists.
  EXPECT_EQ(shown["mcpServers"].size(), 1u);
  EXPECT_TRUE(planned(*plan, claude_json_path(user.home()))->others);
}

TEST(HookCommands, TheExecutableIsOneShellWord) {
  struct Case {
    std::string_view exe, word;
  } cases[] = {
      {"/usr/local/bin/korvel", "/usr/local/bin/korvel"},
      {"/opt/k-1.2/bin_x/korvel+dev", "/opt/k-1.2/bin_x/korvel+dev"},
      {"/Users/ada/my tools/korvel", "'/Users/ada/my tools/korvel'"},
      {"/tmp/it's/korvel", "'/tmp/it'\\''s/korvel'"},
      {"/tmp/$(reboot)/korvel", "'/tmp/$(reboot)/korvel'"},
      {"/tmp/é/korvel", "'/tmp/é/korvel'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_word(c.exe), c.word);
    EXPECT_EQ(identity_hook_command(c.exe, "codex"), std::string(c.word) + " hook-rewrite codex");
    // The sync command is recognised as korvel's own, and the permission command is not, for every
    // executable in the table.
    EXPECT_TRUE(is_korvel_hook_command(sync_hook_command(c.exe, "claude-code")));
    EXPECT_FALSE(is_korvel_hook_command(permission_hook_command(c.exe, "codex")));
  }
  // the MCP entry is an argument vector: the path stays as it is
  UserHome user;
  // The MCP entry is written as a command and argument list, so the same path with a space stays
  // unquoted there.
  auto plan = plan_claude_code(target_in(user, "/Users/ada/my tools/korvel"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(planned_json(*plan, claude_json_path(user.home()))["mcpServers"]["korvel"]["command"],
            "/Users/ada/my tools/korvel");
}

TEST(RemoveKorvelHooks, KeepsWhatIsNotKorvels) {
  // In A, only the string command that runs hook-sync is dropped. A non-object entry, a group
  // without hooks, an empty hooks list and a non-string command stay. The executable word "k"
  // shows recognition does not depend on the path.
  Json container = parsed(
      R"({"A":[{"hooks":[]},"text",{"matcher":"x"},{"hooks":[1,{"command":7},{"command":"k hook-sync c"}]}],)"
      R"("B":[{"hooks":[{"command":"k hook-rewrite c"}]}],"C":"not a list","D":[]})");
  ASSERT_TRUE(remove_korvel_hooks(container));
  // B loses its only group and disappears, while C, which is not a list, and the already empty D
  // stay as they were.
  EXPECT_EQ(container, parsed(R"({"A":[{"hooks":[]},"text",{"matcher":"x"},{"hooks":[1,{"command":7}]}],)"
                              R"("C":"not a list","D":[]})"));
  Json list = Json::array();
  // The container itself must be an object; any other JSON value is refused with this text.
  EXPECT_EQ(remove_korvel_hooks(list).error().text(), "hooks container is not an object");
}

TEST(CodexHooks, ALegacyRootListMovesInFrontOfTheContainersList) {
  UserHome user;
  const std::string legacy = R"({"hooks":[{"command":"old-guard","type":"command"}]})";
  const std::string other = R"({"hooks":[{"command":"new-guard","type":"command"}]})";
  // The hooks file seeds a legacy PreToolUse list at the root and another inside the hooks object.
  put(codex_hooks_path(user.home()),
      R"({"PreToolUse":[)" + legacy + R"(],"hooks":{"PreToolUse":[)" + other + "]}}");
  auto plan = plan_codex(target_in(user), CodexHooks::User);
  ASSERT_TRUE(plan) << plan.error().text();
  Json after = planned_json(*plan, codex_hooks_path(user.home()));
  // The root list is moved into the container ahead of its existing groups, and korvel's two
  // groups go last. This client's MCP matcher is anchored with ^, its Stop timeout is 30 and its
  // SessionEnd timeout is 3.
  EXPECT_FALSE(after.contains("PreToolUse"));
  EXPECT_EQ(after["hooks"]["PreToolUse"],
            parsed("[" + legacy + "," + other + "," + identity_group("Bash", kExe, "codex") + "," +
                   identity_group("^mcp__korvel__", kExe, "codex") + "]"));
  EXPECT_EQ(after["hooks"]["Stop"], parsed("[" + sync_group(30, kExe, "codex") + "]"));
  EXPECT_EQ(after["hooks"]["SessionEnd"], parsed("[" + sync_group(3, kExe, "codex") + "]"));

  // A non-list PreToolUse is refused whether it sits at the root or inside the container.
  for (const char* bad : {R"({"PreToolUse":{}})", R"({"PreToolUse":[],"hooks":{"PreToolUse":{}}})"}) {
    put(codex_hooks_path(user.home()), bad);
    auto refused = plan_codex(target_in(user), CodexHooks::User);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().ends_with("is not a list — fix it and re-run `korvel install`."))
        << bad;
  }
}

TEST(CodexHooks, TheManagedFormOnlyClearsAnExistingFile) {
  UserHome user;
  // In the managed form, a missing hooks file is not created, so the plan writes only config.toml
  // and the skill.
  auto none = plan_codex(target_in(user), CodexHooks::Managed);
  ASSERT_TRUE(none);
  EXPECT_FALSE(planned(*none, codex_hooks_path(user.home())));
  EXPECT_EQ(none->writes.size(), 2u);  // config.toml and the skill

  put(codex_hooks_path(user.home()), "{\"hooks\":{\"Stop\":[" + sync_group(30, "/old", "codex") + "]}}");
  auto cleared = plan_codex(target_in(user), CodexHooks::Managed);
  ASSERT_TRUE(cleared);
  // A file holding only korvel's old hooks is rewritten as an empty object.
  EXPECT_EQ(planned(*cleared, codex_hooks_path(user.home()))->contents, "{}");

  put(codex_hooks_path(user.home()), R"({"hooks":{"Stop":[{"hooks":[{"command":"mine"}]}]}})");
  auto kept = plan_codex(target_in(user), CodexHooks::Managed);
  ASSERT_TRUE(kept);
  // With a foreign hook present, the dry run still shows only "{}", and others records that the
  // foreign hook is kept.
  EXPECT_EQ(planned(*kept, codex_hooks_path(user.home()))->shown, "{}");
  EXPECT_TRUE(planned(*kept, codex_hooks_path(user.home()))->others);
}

TEST(CodexConfig, AnUnchangedTableIsNotWrittenAndCrlfCountsAsAChange) {
  UserHome user;
  auto first = plan_codex(target_in(user), CodexHooks::User);
  ASSERT_TRUE(first);
  const PlannedWrite* config = planned(*first, codex_config_path(user.home()));
  ASSERT_TRUE(config);
  EXPECT_EQ(
      config->contents,
      "[mcp_servers.korvel]\ncommand = \"/opt/korvel/bin/korvel\"\nargs = [\"mcp\", \"--label\", \"codex\"]\n");
  EXPECT_EQ(config->mode, 0600u);
  EXPECT_FALSE(config->others);

  put(codex_config_path(user.home()), config->contents);
  auto second = plan_codex(target_in(user), CodexHooks::User);
  ASSERT_TRUE(second);
  // Planning again over identical text produces no write at all for config.toml.
  EXPECT_FALSE(planned(*second, codex_config_path(user.home())));

  put(codex_config_path(user.home()), "model = \"o3\"\r\n\r\n" + config->contents);
  auto crlf = plan_codex(target_in(user), CodexHooks::User);
  ASSERT_TRUE(crlf);
  ASSERT_TRUE(planned(*crlf, codex_config_path(user.home())));
  // CRLF line ends become LF, and that alone makes the file differ, so a write is planned and the
  // foreign model line marks others.
  EXPECT_EQ(planned(*crlf, codex_config_path(user.home()))->contents,
            "model = \"o3\"\n\n" + config->contents);
  EXPECT_TRUE(planned(*crlf, codex_config_path(user.home()))->others);
}

TEST(CodexConfig, AFormKorvelDoesNotEditIsRefused) {
  const std::string not_edited =
      " defines [mcp_servers.korvel] in a form korvel does not edit; fix it by hand and re-run `korvel install`.";
  const std::string not_toml = " is not valid TOML — fix it (or move it aside) and re-run `korvel install`.";
  struct Case {
    const char* name;
    // message refers to the strings above, which outlive the loop over cases.
    std::string text;
    const std::string& message;
  } cases[] = {
      {"not TOML", "model = \n", not_toml},
      {"invalid UTF-8", "model = \"\xff\"\n", not_toml},
      {"a quoted header", "[mcp_servers.\"korvel\"]\ncommand = \"x\"\n", not_edited},
      {"an inline table", "mcp_servers = { korvel = { command = \"x\" } }\n", not_edited},
      {"an inline servers table", "mcp_servers = { other = { command = \"x\" } }\n", not_edited},
      {"dotted keys", "mcp_servers.korvel.command = \"x\"\n", not_edited},
      {"a byte order mark", "\xEF\xBB\xBF[mcp_servers.korvel]\ncommand = \"x\"\n", not_edited},
      {"a header inside a multi-line string", "notes = \"\"\"\n[mcp_servers.korvel]\nkeep me\n\"\"\"\n",
       not_edited},
      {"the header twice", "[mcp_servers.korvel]\n[x]\n[mcp_servers.korvel]\n", not_toml},
      {"a nested array in the table", "[mcp_servers.korvel]\nargs = [\n[\"a\"],\n]\n", not_edited},
  };
  for (const auto& c : cases) {
    UserHome user;
    put(codex_config_path(user.home()), c.text);
    auto plan = plan_codex(target_in(user), CodexHooks::User);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind, ErrorKind::Usage) << c.name;
    EXPECT_EQ(plan.error().text(), codex_config_path(user.home()).string() + c.message) << c.name;
  }
}

// The same golden files the end-to-end test installs into config.toml.
TEST(CodexConfig, TheLineEditorMatchesItsGoldenFiles) {
  // Pairs name.in.toml with name.out.toml. "{{EXE}}" in the expected file is replaced by kExe
  // written as a JSON string literal.
  const fs::path dir = fs::path(KORVEL_SOURCE_DIR) / "tests/e2e/data/codex_config";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".in.toml")) continue;
    ++seen;
    const std::string input = testing::slurp(entry.path());
    // 8 is the length of ".in.toml", so this keeps the shared stem of the pair.
    std::string expected = testing::slurp(dir / (name.substr(0, name.size() - 8) + ".out.toml"));
    expected = replace_all(expected, "{{EXE}}", json_string_literal(kExe));
    const std::string updated = update_codex_mcp_table(input, kExe);
    EXPECT_EQ(updated, expected) << name;
    // Each edit must pass check_codex_config_edit, and a second update must leave the output
    // unchanged.
    EXPECT_TRUE(check_codex_config_edit("config.toml", input, updated, kExe)) << name;
    EXPECT_EQ(update_codex_mcp_table(updated, kExe), updated) << name;
  }
  // At least 8 pairs must be found, so an empty or wrong directory cannot pass silently.
  EXPECT_GE(seen, 8);
}

TEST(LegacyRules, OnlyAFileWithTheExactHeaderIsRemoved) {
  struct Case {
    std::string text;
    bool removed;
  } cases[] = {
      {std::string(kLegacyRulesHeader) + "\nprefix_rule(...)\n", true},
      {std::string(kLegacyRulesHeader), true},
      {"# Managed by Korvel. Re-run `korvel install codex` to update!\n", false},
      {"# my own rules\n", false},
  };
  for (const auto& c : cases) {
    UserHome user;
    put(codex_rules_path(user.home()), c.text);
    auto plan = plan_codex(target_in(user), CodexHooks::User);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->removals.size(), c.removed ? 1u : 0u) << c.text;
  }
}

}  // namespace
}  // namespace korvel
