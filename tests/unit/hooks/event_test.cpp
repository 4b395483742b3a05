/*
 * Checks the hook input layer. read_hook_identity accepts an event only when both session_id and
 * transcript_path are usable, and read_hook_event parses the contents of a file descriptor
 * strictly. tool_command extracts a string command from tool_input, and the two answer builders
 * must produce exact compact JSON. The transcript cases use the fixture's real temporary file and
 * add a symlink, a FIFO, the directory itself and an unreadable file, all made beside it.
 */
#include "hooks/event.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "hook_fixture.hpp"
#include "support/child.hpp"

namespace korvel::hooks {
namespace {

using testing::HookFixture;

// Builds the smallest event that read_hook_identity inspects; both fields are Json, so cases can
// pass non-string values.
Json identity_event(const Json& session_id, const Json& transcript) {
  return {{"session_id", session_id}, {"transcript_path", transcript}};
}

TEST(HookIdentityRead, SessionIds) {
  HookFixture fx;
  // Accepted ids are up to 128 characters of letters, digits, '-', '_' and '.'; 129 characters,
  // the empty string, a number, null, '/', a space, '+' and non-ASCII text are all expected to be
  // refused.
  struct Case {
    Json id;
    bool usable;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {42, false},
      {nullptr, false},
      {"a/b", false},
      {"a b", false},
      {"a+b", false},
      {"é", false},
      {"A-z_0.9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_hook_identity(identity_event(c.id, fx.transcript())).has_value(), c.usable) << c.id.dump();
  // A non-object event, and an object without transcript_path, are both expected to give no
  // identity.
  EXPECT_FALSE(read_hook_identity(Json::array()));
  EXPECT_FALSE(read_hook_identity(Json{{"session_id", "s1"}}));
}

TEST(HookIdentityRead, Transcripts) {
  HookFixture fx;
  const auto dir = fx.dir();
  // The symlink case is expected to be accepted, and the identity keeps the link path exactly as
  // given, not a resolved target.
  std::filesystem::create_symlink(fx.transcript(), dir / "link.jsonl");
  // The FIFO is a path that exists but is not a regular file; like the directory and the missing
  // path, it is expected to be refused.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    Json path;
    bool usable;
  } cases[] = {
      {fx.transcript(), true},
      {(dir / "link.jsonl").string(), true},
      {dir.string(), false},
      {(dir / "none").string(), false},
      {(dir / "fifo").string(), false},
      {"", false},
      {7, false},
  };
  for (const auto& c : cases) {
    auto id = read_hook_identity(identity_event("s1", c.path));
    ASSERT_EQ(id.has_value(), c.usable) << c.path.dump();
    if (id) {
      EXPECT_EQ(id->transcript_path, c.path.get<std::string>());
    }
  }

  auto unreadable = dir / "locked.jsonl";
  std::ofstream(unreadable) << "{}\n";
  // With no permission bits on the file and full bits on its directory, the lowered user can reach
  // the entry but cannot read it.
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // Runs in a child that drops root first, since root reads files regardless of mode; exit 3 marks
  // a failed drop, 1 an accepted transcript, and only 0 passes.
  int status = korvel::testing::run_in_child([&] {
    if (!korvel::testing::drop_root()) return 3;
    return read_hook_identity(identity_event("s1", unreadable.string())) ? 1 : 0;
  });
  EXPECT_EQ(korvel::testing::child_exit_code(status), 0);
}

TEST(HookAnswers, Shapes) {
  // Quotes and the backslash must come out escaped, while the non-ASCII ellipsis is kept as raw
  // text; the expected keys appear in alphabetical order.
  EXPECT_EQ(
      json::dump_compact(deny_pre_tool_use("a \"q\" \\ …")),
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"a \\\"q\\\" \\\\ …\"}}");
  // With no message, the decision object holds only behavior.
  EXPECT_EQ(
      json::dump_compact(permission_request_answer("allow", std::nullopt)),
      "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"},\"hookEventName\":\"PermissionRequest\"}}");
  EXPECT_EQ(
      json::dump_compact(permission_request_answer("deny", "no")),
      "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"deny\",\"message\":\"no\"},\"hookEventName\":\"PermissionRequest\"}}");
}

// Each text is written into a pipe whose write end is closed before reading, so read_hook_event
// sees end of file right after it. Any single JSON value with surrounding whitespace is accepted,
// arrays included; duplicate keys at any depth, trailing text, a lone 0xFF byte, empty input and
// truncated JSON are refused.
TEST(HookEventRead, StrictInput) {
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {"{\"a\":1}", true},
      {" {\"a\":[1,2]}\n", true},
      {"[]", true},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":{\"b\":1,\"b\":1}}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":\"\xff\"}", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    ::close(fds[1]);
    auto event = read_hook_event(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(event.has_value(), c.read) << c.text;
  }
}

TEST(HookEventRead, ToolCommand) {
  // tool_command gives a pointer to the command string, and a null pointer when the event is not
  // an object, tool_input is not an object, or command is not a string.
  EXPECT_EQ(*tool_command(Json{{"tool_input", {{"command", "ls"}}}}), "ls");
  EXPECT_EQ(tool_command(Json{{"tool_input", {{"command", 1}}}}), nullptr);
  EXPECT_EQ(tool_command(Json{{"tool_input", "ls"}}), nullptr);
  EXPECT_EQ(tool_command(Json::array()), nullptr);
}

}  // namespace
}  // namespace korvel::hooks
