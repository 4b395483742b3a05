/*
 * Tests how the client, session id and transcript options resolve to a session identity. All three
 * absent or all three empty resolve, while a partial set is refused as incomplete. Otherwise the
 * client name, the id's length and characters, and the transcript's readability are each checked.
 * The fixture points HOME at a temporary directory holding a transcript, a directory, a FIFO and
 * x.jsonl, so each kind of path can be tried. The file also tests the message given when no
 * identity exists, which changes once an identity hook is installed.
 */
#include "command/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/needs.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The refusal given when only some of the three options are set.
constexpr std::string_view kIncomplete = "Incomplete session identity";

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    transcript_ = dir_.path() / "t.jsonl";
    std::ofstream(transcript_) << "{}\n";
    std::filesystem::create_directory(dir_.path() / "adir");
    ::mkfifo((dir_.path() / "fifo").c_str(), 0600);
    std::ofstream(dir_.path() / "x.jsonl") << "{}\n";
  }
  TempDir dir_;
  // dir_ is declared first, so it exists before HOME is pointed at it. With HOME set there,
  // "~/x.jsonl" expands to the file made in SetUp.
  ScopedEnv home_{"HOME", dir_.path().string()};
  std::filesystem::path transcript_;
};

TEST_F(Identity, ResolvesOrRefusesWithItsMessage) {
  const std::string t = transcript_.string();
  const std::string dir = (dir_.path() / "adir").string();
  const std::string fifo = (dir_.path() / "fifo").string();
  // Session ids of up to 128 characters from letters, digits, '-', '_' and '.' are accepted; 129
  // characters, a slash, a space or non-ASCII text are refused. Tolerated accepts a transcript
  // that is missing or not readable, which Required refuses.
  struct Case {
    IdentityOptions options;
    TranscriptCheck check;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {{}, TranscriptCheck::Required, ""},
      {{"", "", ""}, TranscriptCheck::Required, ""},
      {{"codex", std::nullopt, std::nullopt}, TranscriptCheck::Required, kIncomplete},
      {{std::nullopt, "abc", "/tmp/t.jsonl"}, TranscriptCheck::Required, kIncomplete},
      {{"codex", "", "/tmp/t.jsonl"}, TranscriptCheck::Required, kIncomplete},
      {{"other", "abc", t},
       TranscriptCheck::Required,
       "Unknown --client 'other' (expected 'claude-code' or 'codex')."},
      {{"codex", std::string(128, 'a'), t}, TranscriptCheck::Required, ""},
      {{"codex", std::string(129, 'a'), t}, TranscriptCheck::Required, "Unusable --session-id"},
      {{"codex", "a/b", t}, TranscriptCheck::Required, "Unusable --session-id 'a/b'"},
      {{"codex", "a b", t}, TranscriptCheck::Required, "Unusable --session-id"},
      {{"codex", "é", t}, TranscriptCheck::Required, "Unusable --session-id"},
      {{"claude-code", "A-z_0.9", t}, TranscriptCheck::Required, ""},
      {{"codex", "s", "~/x.jsonl"}, TranscriptCheck::Required, ""},
      {{"codex", "s", dir}, TranscriptCheck::Required, "Session transcript not readable: "},
      {{"codex", "s", dir}, TranscriptCheck::Tolerated, ""},
      {{"codex", "s", fifo}, TranscriptCheck::Required, "Session transcript not readable: "},
      {{"codex", "s", "/nonexistent"},
       TranscriptCheck::Required,
       "Session transcript not readable: /nonexistent"},
      {{"codex", "s", "/nonexistent"}, TranscriptCheck::Tolerated, ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_identity(c.options, c.check);
    std::string label = c.options.session_file.value_or("-");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().kind, ErrorKind::Usage);
      // Only a prefix is compared, because some messages go on to quote the offending value or
      // path.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
}

// Only a leading "~/" is expanded against HOME; a bare "~" stays a literal path.
TEST_F(Identity, ExpandsHomeOnlyBeforeASlash) {
  auto r = resolve_identity({"codex", "s", "~/x.jsonl"}, TranscriptCheck::Required);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->session_file, dir_.path() / "x.jsonl");
  r = resolve_identity({"codex", "s", "~"}, TranscriptCheck::Tolerated);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->session_file, std::filesystem::path("~"));
}

// With no hook installed, the message says to install one. Once Codex's hooks.json holds an
// identity hook, the message instead explains that commands must run inside a session. A given
// identity is passed through unchanged.
TEST_F(Identity, RequireExplainsTheMissingIdentityByWhetherAHookIsInstalled) {
  SKIP_WITHOUT_SEAMS();
  // The system root is the temporary directory, so no machine-wide managed file makes a hook count
  // as installed.
  ScopedEnv root("KORVEL_TEST_SYSTEM_ROOT", dir_.path().string());
  auto r = require_session_identity(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Usage);
  EXPECT_EQ(
      r.error().text(),
      "No session identity. Session-scoped commands run inside Claude Code or Codex with the Korvel hook installed. Run `korvel install claude-code` (or `korvel install codex`) once, review the installed hook if the client requires it, then start a fresh session. Korvel has no identity fallback.");
  std::filesystem::create_directory(dir_.path() / ".codex");
  std::ofstream(dir_.path() / ".codex" / "hooks.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/k hook-rewrite codex"}]}]}})";
  r = require_session_identity(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "No session identity. Session-scoped commands run inside a Claude Code or Codex session, as one standalone `korvel …` call"))
      << r.error().text();
  SessionIdentity id{"codex", "s", transcript_};
  EXPECT_EQ(require_session_identity(id)->session_id, "s");
}

}  // namespace
}  // namespace korvel
