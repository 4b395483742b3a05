/*
 * Tests how a tool call's name and input text are classified as an action. The kinds are a doorway
 * call, a CLI verb, a read of mirror paths, or a skill use; anything else is no action. It also
 * checks how push_action numbers the actions it appends, and three helpers: one pulls arguments
 * out of exec_command calls in non-JSON text, and two turn JSON values into text.
 */
#include "facts/tool_calls.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// kind is nullopt when the call must not count as an action; surface, verb and paths default to
// nothing expected.
struct ClassifyCase {
  const char* tool;
  const char* input;
  std::optional<ActionKind> kind;  // nullopt: no action
  const char* surface = nullptr;
  const char* verb = nullptr;
  std::vector<std::string> paths = {};
};

// Among the rules shown: the tool name must carry the exact double-underscore prefix, and the
// binary must start the command. Leading options and their values are skipped. Verbs are lowercase
// and at most 24 letters. A trailing ";" is cut, and a no-break space separates words. A doorway
// in any command key beats a CLI verb. For a repeated key the later value is used. Mirror paths
// are listed once each, in first-seen order, but only when absolute.
TEST(ClassifyToolCall, Table) {
  const std::vector<ClassifyCase> cases = {
      {"mcp__korvel__open", "{}", ActionKind::Doorway, "mcp"},
      {"mcp__korvel__", "", ActionKind::Doorway, "mcp"},
      {"mcp__korvel_", "{}", std::nullopt},
      {"exec_command", R"({"cmd":"call mcp__korvel__open"})", ActionKind::Doorway, "mcp"},
      {"Bash", R"({"command":"korvel open"})", ActionKind::Doorway, "cli"},
      {"Bash", R"({"command":"/usr/local/bin/korvel --client codex --session-id S --session-file F sync"})",
       ActionKind::Cli, nullptr, "sync"},
      {"Bash", R"({"command":"korvel -v join general"})", ActionKind::Cli, nullptr, "join"},
      {"Bash", R"({"command":"cd repo && korvel sync"})", std::nullopt},
      {"shell", R"({"command":["bash","-lc","korvel status"]})", ActionKind::Cli, nullptr, "status"},
      {"shell", R"({"command":["korvel","join","x"]})", ActionKind::Cli, nullptr, "join"},
      {"shell", R"({"command":["/opt/bin/korvel",1,"open"]})", ActionKind::Doorway, "cli"},
      {"Bash", R"({"command":"korvel Sync"})", std::nullopt},
      {"Bash", R"({"command":"korvel sync; echo done"})", ActionKind::Cli, nullptr, "sync"},
      {"Bash", R"({"command":"korvel sync;"})", ActionKind::Cli, nullptr, "sync"},
      {"Bash", R"({"command":"korvel abcdefghijklmnopqrstuvwx"})", ActionKind::Cli, nullptr,
       "abcdefghijklmnopqrstuvwx"},
      {"Bash", R"({"command":"korvel abcdefghijklmnopqrstuvwxy"})", std::nullopt},
      {"Bash", R"({"command":"korvel open;"})", std::nullopt},
      {"Bash", R"({"command":"korvel"})", std::nullopt},
      {"Bash", R"({"command":"korvel --client"})", std::nullopt},
      {"Bash", "{\"command\":\"korvel\\u00a0status\"}", ActionKind::Cli, nullptr, "status"},
      {"Bash", R"({"command":"echo x","cmd":"korvel open"})", ActionKind::Doorway, "cli"},
      {"shell", R"({"command":"echo x","command":"korvel status"})", ActionKind::Cli, nullptr, "status"},
      {"Bash", R"({"command":"korvel leave a","cmd":"korvel open"})", ActionKind::Doorway, "cli"},
      {"Read",
       R"({"file_path":"/Users/a/.korvel/mirror/c1/sessions/x.jsonl"})",
       ActionKind::Mirror,
       nullptr,
       nullptr,
       {"/Users/a/.korvel/mirror/c1/sessions/x.jsonl"}},
      {"Bash", R"({"command":"cat ~/.korvel/mirror/c1/x.jsonl"})", ActionKind::Mirror, nullptr, nullptr, {}},
      {"Bash",
       R"({"command":"diff /h/.korvel/mirror/a /h/.korvel/mirror/b /h/.korvel/mirror/a"})",
       ActionKind::Mirror,
       nullptr,
       nullptr,
       {"/h/.korvel/mirror/a", "/h/.korvel/mirror/b"}},
      {"Grep", R"({"pattern":"korvel sync","path":"."})", std::nullopt},
      {"Read", R"({"command":"korvel status"})", std::nullopt},
      {"Read", R"({"command":"korvel open"})", ActionKind::Doorway, "cli"},
      {"Skill", R"({"skill":"Korvel"})", ActionKind::Skill},
      {"Skill", R"({"skill":"other"})", std::nullopt},
      {"Read", R"({"file_path":"/p/Skills/Korvel/SKILL.md"})", ActionKind::Skill},
      {"Bash", R"({"command":"ls"})", std::nullopt},
      {"Bash", R"({"command":"echo KORVEL"})", std::nullopt},
      {"apply_patch", "not json exec_command({cmd: \"korvel status\"})", ActionKind::Cli, nullptr, "status"},
  };
  // SCOPED_TRACE labels every failure with the tool and input, and fields are compared only when
  // an action is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    auto got = classify_tool_call(c.tool, c.input);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->surface, c.surface ? std::optional<std::string>(c.surface) : std::nullopt);
    EXPECT_EQ(got->verb, c.verb ? std::optional<std::string>(c.verb) : std::nullopt);
    EXPECT_EQ(got->paths, c.paths);
  }
}

// Actions are appended to the deque. index counts every action from 1, while ordinal counts only
// Doorway and Mirror actions (1, 2, 3) and is 0 for Cli and Skill. The other arguments are copied
// into every action as given.
TEST(PushAction, NumbersActionsAndCountsConsultations) {
  std::deque<ToolAction> actions;
  const ActionKind kinds[] = {ActionKind::Doorway, ActionKind::Cli, ActionKind::Mirror, ActionKind::Doorway,
                              ActionKind::Skill};
  for (ActionKind k : kinds)
    push_action(actions, 7, 1, "2025-01-01T00:00:00Z", k, "Bash", true, std::nullopt, std::nullopt, {}, 2, 3);
  ASSERT_EQ(actions.size(), 5u);
  const std::uint64_t ordinals[] = {1, 0, 2, 3, 0};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].ordinal, ordinals[i]) << i;
    EXPECT_EQ(actions[i].index, i + 1) << i;
    EXPECT_EQ(actions[i].record, 7u);
    EXPECT_EQ(actions[i].position, 1u);
    EXPECT_EQ(actions[i].turn, 2u);
    EXPECT_EQ(actions[i].compactions, 3u);
    EXPECT_TRUE(actions[i].prompted);
  }
}

// Only exec_command calls, with optional spaces before the parenthesis, are searched. Keys may be
// quoted or bare and must match whole. Single, double and back quotes are accepted and escapes are
// decoded. Calls inside a // comment are skipped. A missing colon or an unterminated string gives
// nothing, and each call contributes its own value in order.
TEST(ExecCommandArguments, Table) {
  struct Case {
    const char* text;
    const char* key;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(exec_command({cmd: "korvel \"x\" status"}))", "cmd", {R"(korvel "x" status)"}},
      {R"(exec_command ( {"cmd": 'a\'b', "command": `c`}))", "cmd", {"a'b"}},
      {R"(exec_command ( {"cmd": 'a\'b', "command": `c`}))", "command", {"c"}},
      {"x = 1; // exec_command({cmd: \"korvel status\"})", "cmd", {}},
      {"// note\nexec_command({cmd: \"a\\nb\\tc\\\\d\"})", "cmd", {"a\nb\tc\\d"}},
      {R"(run({cmd: "a"}))", "cmd", {}},
      {R"(exec_command(f(x), {cmd: "a"}))", "cmd", {"a"}},
      {R"(exec_command({xcmd: "a"}))", "cmd", {}},
      {R"(exec_command({cmd "a"}))", "cmd", {}},
      {R"(exec_command({cmd: "open))", "cmd", {}},
      {R"(exec_command({cmd: "a"}); exec_command({cmd: "b"}))", "cmd", {"a", "b"}},
      {"cmd: \"a\"", "cmd", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_command_arguments(c.text, c.key), c.want) << c.text;
}

// A string gives its content without quotes; any other value gives compact JSON with object keys
// sorted.
TEST(ValueText, StringsGiveContentOthersCompactJson) {
  EXPECT_EQ(value_text(Json("a \"b\"")), "a \"b\"");
  EXPECT_EQ(value_text(Json::parse(R"({"z":1,"a":[true,null]})")), R"({"a":[true,null],"z":1})");
  EXPECT_EQ(value_text(Json(3)), "3");
}

// Only direct string elements of an array are kept, so nested arrays are dropped, and a non-array
// gives an empty list.
TEST(StringElements, KeepsOnlyStrings) {
  EXPECT_EQ(string_elements(Json::parse(R"(["a",1,null,"b",["c"]])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_elements(Json::parse(R"("a")")).empty());
}

}  // namespace
}  // namespace korvel
