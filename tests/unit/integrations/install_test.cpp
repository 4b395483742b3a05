/*
 * Tests `install_client`, which writes a client's hook, settings and skill files, creates the
 * mirror directory and records the integration. It also tests `doorway_notes`, which turns
 * running-doorway reports into advice text. The tests check the printed lines, file contents and
 * modes, and that dry runs and refusals leave the scratch home untouched. Tests run as root check
 * that ownership is kept and symbolic links are handled. The last test runs `write_client_file` in
 * a child that gives up root. `UserHome` supplies a scratch home and state home for each test, and
 * `request` builds the `InstallRequest`.
 */
#include "integrations/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "clients/client_files.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/client_file_writer.hpp"
#include "plan_support.hpp"
#include "support/child.hpp"
#include "support/needs.hpp"

namespace korvel {
namespace {

using testing::kExe;
using testing::mode_of;
using testing::put;
using testing::ScopedUmask;
using testing::slurp;
using testing::UserHome;

// The owner that root tests hand the scratch home and its files to.
constexpr uid_t kNobody = 65534;

// Fills a `DoorwayReport` positionally. The last field, the description, is "advice for <pid>", so
// an expected note shows which report produced it.
DoorwayReport doorway(std::uint32_t pid, std::string label, std::string state, bool capable = true,
                      std::optional<std::string> refresh = std::nullopt) {
  return {pid,     std::move(label),   std::move(state),
          capable, std::move(refresh), "advice for " + std::to_string(pid)};
}

// Reports for the installing client that are stale and able to refresh, or an "unknown" one
// already refreshing, are listed first by pid. An `unsupported` refresh counts as waiting, while a
// `deferred` one does not. Reports that are not capable, have an unsupported refresh or are
// "unregistered" follow, each with its description indented. Current reports, the other client's
// reports and "other_user" reports give no note.
TEST(DoorwayNotes, SelfRefreshingFirstThenTheOnesThatWait) {
  const std::string refresh_head = "note: ";
  struct Case {
    const char* name;
    std::vector<DoorwayReport> doorways;
    std::vector<std::string> notes;
  } cases[] = {
      {"none", {}, {}},
      {"one of each",
       {doorway(11, "codex", "stale"), doorway(12, "codex", "stale", false)},
       {"note: 1 Korvel doorway(s) refresh themselves to this build at their next idle moment, no restart needed (pid 11)",
        "note: 1 Korvel doorway(s) keep running what they were started from until their client restarts them:",
        "  advice for 12"}},
      {"an unsupported refresh waits",
       {doorway(21, "codex", "stale", true, "unsupported: handoff 2"), doorway(22, "unknown", "refreshing"),
        doorway(23, "codex", "stale", true, "deferred: busy")},
       {"note: 2 Korvel doorway(s) refresh themselves to this build at their next idle moment, no restart needed (pid 22, pid 23)",
        "note: 1 Korvel doorway(s) keep running what they were started from until their client restarts them:",
        "  advice for 21"}},
      {"the other client, current ones and other users' are not mentioned",
       {doorway(31, "claude-code", "stale"), doorway(32, "codex", "current"),
        doorway(33, "unknown", "other_user"), doorway(34, "unknown", "unregistered", true)},
       {"note: 1 Korvel doorway(s) keep running what they were started from until their client restarts them:",
        "  advice for 34"}},
  };
  for (const auto& c : cases) EXPECT_EQ(doorway_notes("codex", c.doorways), c.notes) << c.name;
  DoorwayReport odd = doorway(41, "codex", "build_unknown");
  // The ESC control byte in the description comes out as the UTF-8 replacement character, while
  // the rest of the text is kept.
  odd.description = "label\x1b[2J";
  EXPECT_EQ(doorway_notes("codex", std::vector{odd}).back(), "  label\xEF\xBF\xBD[2J");
  // When the process table cannot be read, one fixed note replaces the per-doorway notes.
  EXPECT_EQ(
      doorway_notes("codex", std::unexpected(CommandError::other("ps"))),
      std::vector<std::string>{
          "note: running Korvel doorways could not be inspected (the process table could not be read); a doorway open before this installation keeps running the previous build until its client restarts it"});
}

// Positional `InstallRequest` with the remaining flag left false; tests that need it, such as the
// quiet dry run, set it afterwards.
InstallRequest request(const UserHome& user, std::string client, bool dry_run = false, bool managed = false) {
  return {std::move(client), dry_run, managed, false, user.home(), user.state_home(), std::string(kExe)};
}

TEST(InstallClient, ARealRunWritesInPlanOrderThenRecords) {
  UserHome user;
  // With umask 027 the new mirror directory comes out 0750, while the settings, JSON file and
  // skills directory get fixed modes that do not depend on the umask.
  ScopedUmask umask(027);
  std::ostringstream out;
  ASSERT_TRUE(install_client(request(user, "claude-code"), out));
  const fs::path mirror = mirror_root(user.state_home());
  std::string expected = "created " + mirror.string() + "\nwrote " +
                         claude_settings_path(user.home()).string() + "\nwrote " +
                         claude_json_path(user.home()).string() + "\nwrote " +
                         claude_skill_path(user.home()).string() + "\nClaude Code setup:\n";
  // Only the prefix is compared, because the client's setup text continues after "Claude Code
  // setup:".
  EXPECT_EQ(out.str().substr(0, expected.size()), expected);
  EXPECT_TRUE(out.str().ends_with("Re-run `korvel install` after moving the korvel binary.\n"));
  EXPECT_EQ(mode_of(mirror), 0750);
  EXPECT_EQ(mode_of(claude_settings_path(user.home())), 0644);
  EXPECT_EQ(mode_of(claude_json_path(user.home())), 0600);
  EXPECT_EQ(mode_of(user.home() / ".claude" / "skills"), 0700);
  EXPECT_NE(slurp(integration_record_path(user.state_home())).find("\"claude-code\""), std::string::npos);

  // the second run finds its own entries and gives the same files
  fs::permissions(claude_settings_path(user.home()), fs::perms(0640));
  std::string first = slurp(claude_settings_path(user.home()));
  std::ostringstream again;
  ASSERT_TRUE(install_client(request(user, "claude-code"), again));
  EXPECT_EQ(slurp(claude_settings_path(user.home())), first);
  EXPECT_EQ(mode_of(claude_settings_path(user.home())), 0640);  // an existing file keeps its mode
}

TEST(InstallClient, ADryRunListsAndChangesNothing) {
  UserHome user;
  // A file with the legacy header is planned for removal, and a config holding another table is
  // merged rather than replaced.
  put(codex_rules_path(user.home()), std::string(kLegacyRulesHeader) + "\n");
  put(codex_config_path(user.home()), "[other]\ntoken = \"s3cret\"\n");
  std::ostringstream out;
  ASSERT_TRUE(install_client(request(user, "codex", true), out));
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("DRY RUN — nothing written. `korvel install` would create:\n\ndirectory " +
                               (mirror_root(user.state_home())).string() + "\n--- " +
                               codex_hooks_path(user.home()).string() + " ---\n{\n  \"hooks\": {"));
  EXPECT_NE(
      text.find(
          "--- " + codex_config_path(user.home()).string() +
          " ---\n[mcp_servers.korvel]\ncommand = \"/opt/korvel/bin/korvel\"\nargs = [\"mcp\", \"--label\", \"codex\"]\n\n(other entries of this file are kept and not shown)\n\n"),
      std::string::npos);
  // The other table's token value is never printed; the listing only says that other entries are
  // kept.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("\nremove " + codex_rules_path(user.home()).string() + "\nCodex setup:\n"),
            std::string::npos);
  // The dry run creates nothing: no state home and no hooks file, and the legacy rules file still
  // exists.
  EXPECT_FALSE(fs::exists(user.state_home()));
  EXPECT_FALSE(fs::exists(codex_hooks_path(user.home())));
  EXPECT_TRUE(fs::exists(codex_rules_path(user.home())));

  std::ostringstream quiet;
  auto q = request(user, "codex", true);
  q.quiet = true;
  // A quiet dry run still succeeds but leaves out the client's setup text.
  ASSERT_TRUE(install_client(q, quiet));
  EXPECT_EQ(quiet.str().find("Codex setup:"), std::string::npos);
}

TEST(InstallClient, RefusalsComeBeforeAnyFileIsRead) {
  UserHome user;
  put(claude_settings_path(user.home()), "not json");
  std::ostringstream out;
  // The managed-hook refusal for this client comes before the unreadable settings file is looked
  // at.
  auto managed = install_client(request(user, "claude-code", false, true), out);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().text(), "--managed-hook is only valid for the Codex package integration.");
  auto unknown = install_client(request(user, "vim"), out);
  EXPECT_EQ(unknown.error().text(), "Unknown client 'vim' (expected 'claude-code' or 'codex').");
  // The unparsable settings file makes the real run fail. The same stream was passed to all three
  // calls and is still empty, and no state home was created.
  auto broken = install_client(request(user, "claude-code"), out);
  ASSERT_FALSE(broken);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(user.state_home()));
}

// Under root, files in the user's home stay the user's and no link the user
// planted makes root write elsewhere.
class AsRoot : public ::testing::Test {
 protected:
  // Only root can chown. Handing the home to `kNobody` gives it a non-root owner, which the
  // install code must keep.
  void SetUp() override {
    if (::geteuid() != 0) SKIP_WITHOUT("needs root");
    ASSERT_EQ(::chown(user_.home().c_str(), kNobody, kNobody), 0);
  }
  fs::path home() const { return user_.home(); }
  static uid_t owner(const fs::path& p) {
    struct stat st {};
    // `lstat` reports a link's own owner rather than its target's. The -1 returned on failure
    // cannot equal any expected uid.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  UserHome user_;
};

TEST_F(AsRoot, FilesAndNewDirectoriesKeepTheUsersOwnership) {
  fs::path settings = claude_settings_path(home());
  put(settings, "{}");
  ASSERT_EQ(::chown(settings.parent_path().c_str(), kNobody, kNobody), 0);
  // An existing file owned by 1234:4321 must keep both ids after being rewritten. Files and
  // directories the install creates take the home owner's uid.
  ASSERT_EQ(::chown(settings.c_str(), 1234, 4321), 0);
  std::ostringstream out;
  ASSERT_TRUE(install_client(request(user_, "claude-code"), out)) << out.str();
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(owner(claude_json_path(home())), kNobody);
  EXPECT_EQ(owner(home() / ".claude" / "skills"), kNobody);
  EXPECT_EQ(owner(claude_skill_path(home())), kNobody);
}

TEST_F(AsRoot, ALinkIsReplacedAndALinkToAnotherOwnersFileRefused) {
  fs::path target = user_.root() / "dotfiles.json";
  put(target, R"({"theme":"dark"})");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  fs::path link = claude_json_path(home());
  // The link and its target both belong to the home's owner, so install reads the target but
  // writes a regular file in place of the link.
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  std::ostringstream out;
  ASSERT_TRUE(install_client(request(user_, "claude-code"), out));
  EXPECT_FALSE(fs::is_symlink(link));
  // The merged file keeps the target's key, now written with a space after the colon, and the
  // target itself is unchanged.
  EXPECT_NE(slurp(link).find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_EQ(owner(link), kNobody);
  EXPECT_EQ(slurp(target), R"({"theme":"dark"})");

  fs::path secret = user_.root() / "root-only.json";
  // Written by the root test process, so this file belongs to root.
  put(secret, R"({"key":"root's"})");
  fs::remove(link);
  fs::create_symlink(secret, link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  auto refused = install_client(request(user_, "claude-code"), out);
  // The refusal leaves the link in place.
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      link.string() +
          " is a symbolic link to a file of another owner; korvel will not follow it as root — replace the link by the file itself and re-run `korvel install`.");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(AsRoot, ADirectoryLinkOutOfTheUsersFilesIsRefused) {
  fs::path elsewhere = user_.root() / "system";
  fs::create_directory(elsewhere);
  // The created directory belongs to root, so `.codex` leads out of the home owner's files.
  fs::create_directory_symlink(elsewhere, home() / ".codex");
  std::ostringstream out;
  auto r = install_client(request(user_, "codex"), out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("which does not belong to the owner of " + home().string()),
            std::string::npos);
  // The refusal happens before anything is written there and before the state home is created.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(user_.state_home()));
}

TEST(ClientFileWriter, AUsersOwnLinkIsWrittenThrough) {
  UserHome user;
  // 0755 lets the child, once it is no longer root, reach the scratch directory.
  fs::permissions(user.root(), fs::perms(0755));  // the child gives up root
  fs::path dir = user.root() / "w";
  fs::create_directory(dir);
  fs::path mine = dir / "mine.json", theirs = dir / "theirs.json";
  put(mine, "old");
  put(theirs, "old");
  fs::create_symlink(mine, dir / "link-mine");
  fs::create_symlink(theirs, dir / "link-theirs");
  // Under root everything but `theirs.json` is handed to `kNobody`, so only `link-theirs` points
  // at a file with another owner.
  if (::geteuid() == 0) {
    for (const fs::path& p : {dir, mine, dir / "link-mine", dir / "link-theirs"})
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
  }
  // The lambda's return value becomes the exit code checked below, and each failing step returns
  // its own code from 10 to 13.
  int status = testing::run_in_child([&] {
    if (!testing::drop_root()) return 10;
    if (client_link(dir / "link-mine") != ClientLink::Follow) return 11;
    if (!write_client_file(dir / "link-mine", "new", 0644)) return 12;
    if (!write_client_file(dir / "link-theirs", "new", 0644)) return 13;
    return 0;
  });
  ASSERT_EQ(testing::child_exit_code(status), 0);
  // The user's own link stays a link and its target receives the new text. The other link is
  // replaced by a regular file, and its target keeps "old".
  EXPECT_TRUE(fs::is_symlink(dir / "link-mine"));
  EXPECT_EQ(slurp(mine), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "link-theirs"));
  EXPECT_EQ(slurp(dir / "link-theirs"), "new");
  EXPECT_EQ(slurp(theirs), "old");
}

}  // namespace
}  // namespace korvel
