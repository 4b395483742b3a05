/*
 * Checks that `dispatch_command` validates identity options and uninstall flag combinations before
 * running any command, that `handoff_probe_answer` writes a single compact JSON line, and that
 * `plan_invocation` gives the expected words, flags and admission for each command. The probe
 * tests feed input through `std::tmpfile` handles and read the answer back with the order-keeping
 * JSON parser. The plan test is one table whose rows each pair a command and a resetting flag with
 * the expected plan.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "build_settings.hpp"
#include "cli/dispatch.hpp"
#include "cli/invocation.hpp"
#include "platform/process.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

// Start of the error text for identity options that are only partly given, such as a session id
// with no client and no session file.
constexpr std::string_view kIncomplete = "Incomplete session identity";

// Each call fails in a check that runs before the command does anything; the first shows that a
// session file path is tested for readability.
TEST(Dispatch, ChecksIdentityBeforeTheCommand) {
  // IdentityOptions is brace-initialised in the order client, session id, session file.
  auto r = dispatch_command({"codex", "a", "/nonexistent"}, cmd::Whoami{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Session transcript not readable: /nonexistent");
  // A session id alone is incomplete, so the command never starts.
  r = dispatch_command({std::nullopt, "S", std::nullopt}, cmd::Status{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(kIncomplete));
  // a resume has its identity options checked like any doorway start,
  // before its descriptor is touched
  r = dispatch_command({std::nullopt, "S", std::nullopt}, cmd::Mcp{.resume_fd = 5});
  // The resume descriptor 5 is never read, because the identity error comes first.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(kIncomplete));
  // Empty identity options pass the identity check, so this error comes from the uninstall check:
  // a dry run is refused unless `all` is set.
  r = dispatch_command({}, cmd::Uninstall{.target = "codex", .dry_run = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "--user and --dry-run belong to `korvel uninstall --all`.");
  // Even with `all` set, combining `as_target_user` with `dry_run` is refused.
  r = dispatch_command({}, cmd::Uninstall{.all = true, .dry_run = true, .as_target_user = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("--as-target-user is the administrator's plumbing"));
}

// These two checks are passed as the HandoffCheck; one accepts every input and the other accepts
// none.
bool accepts_any(std::string_view) { return true; }
bool accepts_none(std::string_view) { return false; }

// An empty input stream gives `resume_ok` false and still reports the build id, version, protocols
// and surface.
TEST(Probe, AnswersWithBuildIdAndNoResumeForEmptyInput) {
  // The surface string is echoed back unchanged in the `surface` field.
  const std::string surface(64, 'a');
  // A fresh temporary file is empty, so the probe reads end-of-file at once.
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::string line = handoff_probe_answer(in, surface, accepts_none);
  std::fclose(in);
  // The answer is one line ending in a newline.
  ASSERT_TRUE(line.ends_with("\n"));
  // The order-keeping parse makes the key order check below meaningful.
  auto doc = json::parse_ordered(line);
  ASSERT_TRUE(doc) << line;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The keys must appear in exactly this order, with no extras.
  EXPECT_EQ(keys, (std::vector<std::string>{"handoff", "resume_ok", "build_id", "version", "protocols",
                                            "surface"}));
  EXPECT_EQ((*doc)["handoff"], 1);
  EXPECT_EQ((*doc)["resume_ok"], false);
  EXPECT_EQ((*doc)["version"], build::kVersion);
  // `dump` gives compact output, so this also pins the order of the protocol list.
  EXPECT_EQ((*doc)["protocols"].dump(), R"(["2025-11-25","2025-06-18","2025-03-26","2024-11-05"])");
  EXPECT_EQ((*doc)["surface"], surface);
  // The build id is the SHA-256 hex digest of the running executable's bytes, and the test
  // computes it again here.
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  // Read in one call: the test binary is large, and a byte-at-a-time
  // read is slow in a sanitizer build.
  std::ifstream f(*exe, std::ios::binary | std::ios::ate);
  // Opening with `ate` puts the position at the end, so `tellg` gives the file size for the
  // buffer.
  std::string bytes(static_cast<std::size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ((*doc)["build_id"], sha256_hex(bytes));
  // No space anywhere in the line shows that the JSON is written compactly; the surface here has
  // no spaces either.
  EXPECT_EQ(line.find(' '), std::string::npos);
}

// Resuming needs both input that parses and a check that accepts it; the invalid byte is refused
// even by the accept-all check.
TEST(Probe, ResumesOnlyFromValidTextTheCheckAccepts) {
  struct Case {
    std::string input;
    HandoffCheck check;
    bool resume_ok;
  } cases[] = {
      {"{\"handoff\":1}", accepts_any, true},
      {"{\"handoff\":1}", accepts_none, false},
      {"\xff", accepts_any, false},
  };
  for (const auto& c : cases) {
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    // Rewinding after the write lets the probe read from the start of the file.
    std::rewind(in);
    auto doc = json::parse_ordered(handoff_probe_answer(in, std::string(64, 'b'), c.check));
    std::fclose(in);
    ASSERT_TRUE(doc) << c.input;
    EXPECT_EQ((*doc)["resume_ok"], c.resume_ok) << c.input;
  }
}

// Dry runs are never recorded and mostly get no admission, but a background sync gets Claim even
// as a dry run. Setting `resetting` drops Status from Full to None. The hook and mcp commands plan
// no words at all.
TEST(Plan, WordsFlagsAndAdmission) {
  using A = Admission;
  using W = std::vector<std::string>;
  struct Case {
    Commands command;
    bool resetting;
    W words;
    bool recorded, activation;
    A admission;
  } cases[] = {
      {cmd::ResetLocal{}, false, {"reset-local"}, false, false, A::None},
      {cmd::Login{}, false, {"login"}, true, true, A::Full},
      {cmd::Logout{}, false, {"logout"}, true, false, A::Full},
      {cmd::Whoami{}, true, {"whoami"}, true, true, A::Full},
      {cmd::Workspace{workspace_cmd::Create{}}, false, {"workspace", "create"}, true, true, A::Full},
      {cmd::Workspace{workspace_cmd::Use{}}, false, {"workspace", "use"}, true, false, A::Full},
      {cmd::Workspace{workspace_cmd::Join{}}, false, {"workspace", "join"}, true, true, A::Full},
      {cmd::Workspace{workspace_cmd::Delete{.dry_run = true}},
       false,
       {"workspace", "delete"},
       false,
       false,
       A::None},
      {cmd::Channel{channel_cmd::Unarchive{}}, false, {"channel", "unarchive"}, true, true, A::Full},
      {cmd::Channel{channel_cmd::Delete{.dry_run = true}},
       false,
       {"channel", "delete"},
       false,
       false,
       A::None},
      {cmd::Session{session_cmd::Unlink{}}, false, {"session", "unlink"}, true, true, A::Full},
      {cmd::Sync{}, false, {"sync"}, true, true, A::Full},
      {cmd::Sync{.dry_run = true}, false, {"sync"}, false, false, A::None},
      {cmd::Sync{.background = true}, false, {"sync", "background"}, true, true, A::Claim},
      {cmd::Sync{.dry_run = true, .background = true}, false, {"sync", "background"}, false, false, A::Claim},
      {cmd::Status{}, false, {"status"}, true, true, A::Full},
      {cmd::Status{}, true, {"status"}, true, true, A::None},
      {cmd::Open{}, true, {"open"}, true, false, A::None},
      {cmd::Engagement{}, true, {"engagement"}, true, false, A::None},
      {cmd::Doctor{}, false, {"doctor"}, true, false, A::Full},
      {cmd::Install{.dry_run = true}, false, {"install"}, false, false, A::None},
      {cmd::Install{}, false, {"install"}, true, false, A::Full},
      {cmd::Uninstall{.target = "codex"}, false, {"uninstall"}, true, false, A::Full},
      {cmd::Uninstall{.all = true}, false, {"uninstall", "all"}, false, false, A::None},
      {cmd::Uninstall{.all = true, .as_target_user = true},
       false,
       {"uninstall", "all"},
       true,
       false,
       A::Full},
      {cmd::Uninstall{.all = true, .purge_local = true, .as_target_user = true},
       false,
       {"uninstall", "all"},
       false,
       false,
       A::Full},
      {cmd::Mirror{mirror_cmd::Forget{}}, false, {"mirror", "forget"}, true, false, A::Full},
      {cmd::HookSync{}, false, {}, false, false, A::None},
      {cmd::Mcp{}, false, {}, false, false, A::None},
      {cmd::InstallManagedCodexHook{}, false, {"install-managed-codex-hook"}, true, false, A::None},
  };
  for (const auto& c : cases) {
    InvocationPlan p = plan_invocation(c.command, c.resetting);
    // Commands with no words are labelled by their variant index, so a failing row can still be
    // found.
    std::string label = c.words.empty() ? "#" + std::to_string(c.command.index()) : c.words[0];
    EXPECT_EQ(p.words, c.words) << label;
    EXPECT_EQ(p.recorded, c.recorded) << label;
    EXPECT_EQ(p.reports_activation, c.activation) << label;
    EXPECT_EQ(p.admission, c.admission) << label;
  }
}

}  // namespace
}  // namespace korvel
