/*
 * Tests the uninstall path for the two supported clients. A line-based edit drops Korvel's
 * `mcp_servers.korvel` table from a Codex TOML config, and a follow-up check rejects any result
 * where the server survives in another spelling. `uninstall_client` rewrites only Korvel's hook
 * items and mirror permission in each client's files, and deletes rules and managed files only
 * when they carry Korvel's header. `report_uninstall` prints what went and writes the integration
 * record. Unknown clients, and hook shapes the edit cannot handle, end as usage errors that leave
 * the files untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/uninstall.hpp"
#include "support/text_files.hpp"
#include "support/user_home.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::slurp;
using testing::UserHome;

// One line-edit case. `after` is the exact text `remove_codex_mcp_table` must return; nullopt
// means it must return no value because there is no table to drop.
struct ConfigCase {
  const char* name;
  const char* before;
  std::optional<const char*> after;  // nullopt: nothing to drop
};

// The table owns every line up to the next header that is not one of its own sub-tables, so blank
// and comment lines before `[profile]` go with it. A missing final newline still leaves the
// earlier blank line. CRLF input comes back with plain LF endings. A name that only shares a
// prefix, such as `korvel2`, does not match.
TEST(CodexConfigRemoval, DropsTheTableItsSubTablesAndTheirLines) {
  const ConfigCase cases[] = {
      {"table followed by another", "a = 1\n[mcp_servers.korvel]\ncommand = \"k\"\n\n# c\n[profile]\nx = 2\n",
       "a = 1\n[profile]\nx = 2\n"},
      {"table last, no final newline", "a = 1\n\n[mcp_servers.korvel]\ncommand = \"k\"", "a = 1\n\n"},
      {"sub-table the user added",
       "[mcp_servers.korvel]\ncommand = \"k\"\n[mcp_servers.korvel.env]\nT = \"1\"\n"
       "[other]\n",
       "[other]\n"},
      {"header with a comment", "[mcp_servers.korvel] # korvel\ncommand = \"k\"\n", ""},
      {"CRLF lines", "a = 1\r\n[mcp_servers.korvel]\r\ncommand = \"k\"\r\n[b]\r\n", "a = 1\n[b]\n"},
      {"no table", "a = 1\r\n[mcp_servers.other]\r\ncommand = \"o\"", std::nullopt},
      {"a name that only starts like it", "[mcp_servers.korvel2]\ncommand = \"k\"\n", std::nullopt},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = remove_codex_mcp_table(c.before);
    // ASSERT rather than EXPECT, so a presence mismatch stops the case before `*after` is
    // dereferenced.
    ASSERT_EQ(after.has_value(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(*after, *c.after);
    }
  }
}

// Every case contains the plain header, so the line edit always yields text. The check then
// compares before and after and refuses when Korvel's server is still present: as a dotted key
// under `[mcp_servers]`, or as a quoted-name table. It also refuses when the old text does not
// parse as TOML. Each refusal ends by telling the user to re-run the uninstall.
TEST(CodexConfigRemoval, TheCheckRefusesWhatTheLineEditCannotTakeApart) {
  const std::filesystem::path path = "/u/.codex/config.toml";
  struct Case {
    const char* name;
    const char* before;
    bool sound;
  } cases[] = {
      {"plain table", "a = 1\n[mcp_servers.korvel]\ncommand = \"k\"\n[mcp_servers.o]\ncommand = \"o\"\n",
       true},
      {"a dotted key left under mcp_servers",
       "[mcp_servers.korvel]\ncommand = \"k\"\n[mcp_servers]\nkorvel.args = [\"x\"]\n", false},
      {"a table of another spelling left behind",
       "[mcp_servers.korvel]\ncommand = \"k\"\n[mcp_servers.\"korvel\".env]\nT = \"1\"\n", false},
      {"old text that is not TOML", "[mcp_servers.korvel]\ncommand = \n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = remove_codex_mcp_table(c.before);
    ASSERT_TRUE(after);
    auto checked = check_codex_config_removal(path, c.before, *after);
    EXPECT_EQ(checked.has_value(), c.sound);
    if (!checked) {
      EXPECT_TRUE(checked.error().text().ends_with("re-run `korvel uninstall codex`."));
    }
  }
}

// Commands for Korvel's own hook items. Claude uninstall removes items whose command is one of
// these, while a `hook-authorize` command is kept.
constexpr const char* kIdentity = "/opt/k hook-rewrite claude-code";
constexpr const char* kSync = "/opt/k hook-sync claude-code";

// A single hook item in the settings shape, with type "command".
Json item(const char* command) { return {{"type", "command"}, {"command", command}}; }
// A hook group is an object whose "hooks" array holds the items.
Json group(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const Json& i : items) list.push_back(i);
  return {{"hooks", list}};
}

struct ClaudeCase {
  const char* name;
  Json before;
  // A null `after` also requires an empty report, not just unchanged bytes.
  Json after;  // null: the file is not rewritten
};

// Within a group only Korvel's items go. An event array left with no groups is removed, but the
// `hooks` object stays even when empty. Groups or events that were already empty are not tidied
// away. A `hooks` value that is an array is left as it is. Every entry exactly equal to the mirror
// path is removed from `additionalDirectories`, while a longer path sharing its prefix stays.
TEST(ClaudeUninstall, OnlyKorvelsItemsAndTheMirrorGo) {
  UserHome user;
  const std::string mirror = mirror_root(user.state_home()).string();
  const ClaudeCase cases[] = {
      {"foreign and korvel item in one group",
       {{"hooks", {{"Stop", {group({item("notify"), item(kSync)})}}}}},
       {{"hooks", {{"Stop", {group({item("notify")})}}}}}},
      {"the only group under an event: the event goes, hooks stays",
       {{"hooks", {{"PreToolUse", {group({item(kIdentity)})}}}}},
       {{"hooks", Json::object()}}},
      {"an empty group and an empty event stay",
       {{"hooks", {{"Stop", {group({})}}, {"Other", Json::array()}}}},
       nullptr},
      {"the permission hook stays",
       {{"hooks", {{"PermissionRequest", {group({item("/opt/k hook-authorize codex")})}}}}},
       nullptr},
      {"the mirror twice goes, a longer path stays",
       {{"permissions", {{"additionalDirectories", {mirror, mirror + "-x", mirror}}}}},
       {{"permissions", {{"additionalDirectories", {mirror + "-x"}}}}}},
      {"hooks of another kind are left alone", {{"hooks", Json::array({item(kSync)})}}, nullptr},
  };
  for (const ClaudeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same settings file, so no state carries over from the previous
    // case.
    const std::filesystem::path path = claude_settings_path(user.home());
    const std::string text = c.before.dump();
    put(path, text);
    std::ostringstream out;
    // The third field is the managed requirements path, which the claude-code cases do not need.
    auto report = uninstall_client("claude-code", {user.home(), user.state_home(), std::nullopt}, out);
    ASSERT_TRUE(report) << report.error().text();
    if (c.after.is_null()) {
      EXPECT_EQ(slurp(path), text);
      EXPECT_TRUE(report->empty());
    } else {
      EXPECT_EQ(json::parse(slurp(path)).value(), c.after);
      EXPECT_EQ(*report,
                std::vector<std::string>{"Korvel hooks and the mirror permission in " + path.string()});
    }
  }
}

// The hooks file holds both a legacy root-level event list and a `hooks` object. Once both are
// stripped, nothing but an empty object remains. The report lines come in a fixed order: hooks,
// then rules, then managed hooks.
TEST(CodexUninstall, HooksLegacyListRulesAndTheManagedFile) {
  UserHome user;
  const std::filesystem::path hooks = codex_hooks_path(user.home());
  const std::filesystem::path rules = codex_rules_path(user.home());
  // The managed file sits under the test root rather than the home directory, and is handed to
  // uninstall explicitly.
  const std::filesystem::path managed = user.root() / "etc" / "requirements.toml";
  // A legacy root list is moved in and stays moved; an emptied hooks key goes.
  put(hooks, (Json{{"PreToolUse", {group({item("/opt/k hook-rewrite codex")})}},
                   {"hooks", {{"Stop", {group({item("/opt/k hook-sync codex")})}}}}})
                 .dump());
  // Files beginning with Korvel's header are deleted outright rather than edited.
  put(rules, std::string(kLegacyRulesHeader) + "\nrule\n");
  put(managed, std::string(kManagedHeader) + "\n");
  std::ostringstream out;
  auto report = uninstall_client("codex", {user.home(), user.state_home(), managed}, out);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (std::vector<std::string>{"Korvel hooks in " + hooks.string(), "rules " + rules.string(),
                                               "managed hooks " + managed.string()}));
  EXPECT_EQ(json::parse(slurp(hooks)).value(), Json::object());
  EXPECT_FALSE(std::filesystem::exists(rules));
  EXPECT_FALSE(std::filesystem::exists(managed));
  // Nothing is printed here. What was removed is returned in the report, and printing it is left
  // to `report_uninstall`.
  EXPECT_EQ(out.str(), "");

  // Files that are not korvel's stay.
  put(rules, "# mine\n");
  put(managed, "# someone else's\n");
  // The hooks file is already an empty object from the first run, so this run has nothing to
  // report.
  report = uninstall_client("codex", {user.home(), user.state_home(), managed}, out);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->empty());
  EXPECT_TRUE(std::filesystem::exists(rules) && std::filesystem::exists(managed));
}

// The four shapes are: `hooks` as an array, an event as an object, an event inside `hooks` that is
// not an array, and a root array. Each must fail as a usage error that names the file and leaves
// its bytes as they were.
TEST(CodexUninstall, ShapesKorvelCannotEditStopIt) {
  UserHome user;
  const std::filesystem::path hooks = codex_hooks_path(user.home());
  for (const char* text : {R"({"hooks": []})", R"({"PreToolUse": {}})",
                           R"({"PreToolUse": [], "hooks": {"PreToolUse": 1}})", "[]"}) {
    SCOPED_TRACE(text);
    put(hooks, text);
    std::ostringstream out;
    auto report = uninstall_client("codex", {user.home(), user.state_home(), std::nullopt}, out);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, ErrorKind::Usage);
    EXPECT_NE(report.error().text().find(hooks.string()), std::string::npos);
    EXPECT_EQ(slurp(hooks), text);
  }
}

TEST(Uninstall, AnUnknownClientIsAUsageError) {
  UserHome user;
  std::ostringstream out;
  auto report = uninstall_client("cursor", {user.home(), user.state_home(), std::nullopt}, out);
  ASSERT_FALSE(report);
  // The message lists both accepted client names.
  EXPECT_EQ(report.error().text(), "Unknown client 'cursor' (expected 'claude-code' or 'codex').");
}

// With no removed lines, one sentence names every client, joined by "or". Each client is still
// marked "removed" in the integration record. When lines are given, each is printed as "removed
// <line>". The third argument is the purge flag.
TEST(Uninstall, TheReportNamesTheClientsWhenNothingWent) {
  UserHome user;
  std::ostringstream out;
  ASSERT_TRUE(report_uninstall(user.state_home(), {"claude-code", "codex"}, false, {}, out));
  EXPECT_EQ(out.str(), "Nothing of Korvel's was installed for claude-code or codex.\n");
  auto record = json::parse(slurp(integration_record_path(user.state_home()))).value();
  EXPECT_EQ(record["codex"]["state"], "removed");
  EXPECT_EQ(record["claude-code"]["state"], "removed");

  std::ostringstream lines;
  ASSERT_TRUE(report_uninstall(user.state_home(), {"codex"}, false, {"a", "b"}, lines));
  EXPECT_EQ(lines.str(), "removed a\nremoved b\n");
}

// With purge set, the lines are still printed. The state home, absent here, is still absent
// afterwards, so nothing is written there, the integration record included.
TEST(Uninstall, PurgeWithoutAStateHomeSkipsThePurge) {
  UserHome user;
  std::ostringstream out;
  ASSERT_TRUE(report_uninstall(user.state_home(), {"claude-code"}, true, {"skill x"}, out));
  EXPECT_EQ(out.str(), "removed skill x\n");
  EXPECT_FALSE(std::filesystem::exists(user.state_home()));
}

}  // namespace
}  // namespace korvel
