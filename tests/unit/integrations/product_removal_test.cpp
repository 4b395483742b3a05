/*
 * Tests the checks behind a product removal and a local purge. `path_within` compares paths by
 * whole components. `check_purge_target` refuses state homes that cannot be shown to be the
 * product's own. Package receipt lines and recorded removal evidence are parsed and validated.
 * `explain_unreceipted_path` decides whether each path is removed or stays, and `dry_run_line`
 * formats each step for a dry run. The purge tests run with `KORVEL_HOME` set through `ScopedEnv`.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/state_paths.hpp"
#include "integrations/product_removal.hpp"
#include "integrations/purge_guard.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::ScopedEnv;
using testing::TempDir;
using K = PathDecision::Kind;

// Matching is by whole components, so "/a/bc" is not inside "/a/b". A trailing slash on the outer
// path changes nothing, and "/" contains every path.
TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},  {"/a/b", "/", true},      {"/a/b/c", "/a/b/", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(PurgeGuard, RefusesWhatIsNotAStateHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "user";
  const fs::path exe = tmp.path() / "bin" / "korvel";
  fs::create_directories(home / ".codex" / "state");
  fs::create_directories(home / ".korvel");
  fs::create_directories(tmp.path() / "repo" / ".git");
  fs::create_directories(tmp.path() / "bin");
  put(tmp.path() / "plain" / "work.txt", "x");
  fs::create_directories(tmp.path() / "empty");
  // An integration record with a known client key makes the directory recognizable. The "odd"
  // record's unknown key does not.
  put(tmp.path() / "recorded" / "integration.json", R"({"codex":{"state":"removed"}})");
  put(tmp.path() / "recorded" / "log" / "cli.jsonl", "");
  put(tmp.path() / "odd" / "integration.json", R"({"cursor":{"state":"integrated"}})");

  struct Case {
    fs::path state_home;
    EmptyHome empty;
    std::optional<std::string> refusal;
  } cases[] = {
      {home, EmptyHome::Passes, "the state home must not be the target user home or its ancestor"},
      {tmp.path(), EmptyHome::Passes, "the state home must not be the target user home or its ancestor"},
      {home / ".codex" / "state", EmptyHome::Passes,
       "vendor configuration and original conversation directories are never reset targets"},
      {tmp.path() / "bin", EmptyHome::Passes,
       "the installed executable is inside the proposed removal set; move or update the installation before resetting"},
      {tmp.path() / "repo", EmptyHome::Passes, "a repository is never a Korvel reset target"},
      {tmp.path() / "plain", EmptyHome::Passes,
       "external state home has no recognized Korvel lifecycle, credentials or integration record; refusing an unclassified directory"},
      {tmp.path() / "odd", EmptyHome::Passes,
       "external state home has no recognized Korvel lifecycle, credentials or integration record; refusing an unclassified directory"},
      {tmp.path() / "empty", EmptyHome::Refused,
       "external state home has no recognized Korvel lifecycle, credentials or integration record; refusing an unclassified directory"},
      {tmp.path() / "empty", EmptyHome::Passes, std::nullopt},
      {tmp.path() / "recorded", EmptyHome::Refused, std::nullopt},
      {home / ".korvel", EmptyHome::Refused, std::nullopt},
  };
  // `KORVEL_HOME` points at the candidate for the length of each case. The fourth request field is
  // the command time, and the zero used here is not one the next test accepts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_home.string());
    ScopedEnv state("KORVEL_HOME", c.state_home.string());
    auto checked = check_purge_target({home, c.state_home, exe, 0, c.empty});
    // Success is expected exactly when no refusal text is given.
    ASSERT_EQ(checked.has_value(), !c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(checked.error().text(), *c.refusal);
    }
  }
}

TEST(PurgeGuard, OnlyALifecycleOlderThanTheCommandProvesTheHome) {
  TempDir tmp;
  const fs::path state = tmp.home();
  put(lifecycle_dir(state) / "id.json", R"({"id":"00112233445566778899aabbccddeeff","created_unix":100.5})");
  put(state / "log" / "cli.jsonl", "");
  const fs::path user = tmp.path() / "user";
  // `created_unix` is 100.5. A command at 101 comes after it and is accepted, while one at 100
  // does not and is refused, even though a log file is present.
  EXPECT_TRUE(check_purge_target({user, state, "/opt/k", 101, EmptyHome::Refused}));
  EXPECT_FALSE(check_purge_target({user, state, "/opt/k", 100, EmptyHome::Refused}));
}

TEST(ProductRemoval, ReceiptLinesAreTakenBelowTheRoot) {
  const fs::path root = "/scratch/root";
  // "\r\n" endings and blank lines are skipped, and a final line with no newline is kept. A
  // leading slash does not escape the root, so "/usr/local/bin/korvel" lands under
  // "/scratch/root".
  EXPECT_EQ(listed_paths("Applications/Korvel.app\r\n\n/usr/local/bin/korvel\nlast", root),
            (std::vector<fs::path>{root / "Applications/Korvel.app", root / "usr/local/bin/korvel",
                                   root / "last"}));
  EXPECT_TRUE(listed_paths("", root).empty());
  EXPECT_EQ(listed_paths("a\n", "/"), std::vector<fs::path>{"/a"});
}

TEST(ProductRemoval, EvidenceNeedsBothKeys) {
  TempDir tmp;
  const fs::path path = tmp.path() / "evidence.json";
  Evidence written{{"/Applications/Korvel.app", "/usr/local/bin/korvel"}, 1700000000.25};
  const std::string text = encode_evidence(written);
  // `rfind(…, 0) == 0` tests that the encoded text starts with the compact JSON object.
  EXPECT_EQ(
      text.rfind(
          R"({"files":["/Applications/Korvel.app","/usr/local/bin/korvel"],"recorded_unix":1700000000.25})",
          0),
      0u);
  put(path, text);
  auto read = read_evidence(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files, written.files);
  // Each input either lacks a key or has a key of the wrong type, or is not an object at all, so
  // reading fails. A missing file fails too.
  for (const char* bad : {R"({"files":[]})", R"({"recorded_unix":1})", R"({"files":[1],"recorded_unix":1})",
                          R"({"files":"a","recorded_unix":1})", "[]", "not json"}) {
    put(path, bad);
    EXPECT_FALSE(read_evidence(path)) << bad;
  }
  EXPECT_FALSE(read_evidence(tmp.path() / "missing.json"));
}

TEST(ProductRemoval, PathDecisions) {
  TempDir tmp;
  const fs::path app = tmp.path() / "Korvel.app";
  const fs::path tool = tmp.path() / "korvel";
  const fs::path link = tmp.path() / "linked";
  const fs::path absent = tmp.path() / "absent";
  fs::create_directories(app);
  put(tool, "bin");
  fs::create_symlink(tool, link);
  const std::vector<fs::path> receipt{app, tool, link};
  // The evidence lists only the tool, which lets the cases tell the receipt's decisions apart from
  // the evidence's.
  const Evidence evidence{{tool}, 1};
  const std::string no_receipt =
      "no package receipt lists it (it was not installed by the Korvel package, or the receipt is gone); remove it by hand if it is Korvel's";
  // Pins the exact length of the shared message.
  EXPECT_EQ(no_receipt.size(), 133u);

  struct Case {
    const char* name;
    std::optional<std::vector<fs::path>> receipt;
    std::optional<Evidence> evidence;
    fs::path path;
    PathKind kind;
    PathDecision decision;
  } cases[] = {
      {"absent", receipt, evidence, absent, PathKind::File, {K::Nothing, ""}},
      {"a link",
       receipt,
       evidence,
       link,
       PathKind::File,
       {K::Stays, "it is a symbolic link, not the file the package installed"}},
      {"a file where a directory belongs",
       receipt,
       evidence,
       tool,
       PathKind::Directory,
       {K::Stays, "it is not the kind of file the package installed"}},
      {"listed by the receipt", receipt, std::nullopt, app, PathKind::Directory, {K::Remove, ""}},
      {"the receipt does not list it",
       std::vector<fs::path>{app},
       evidence,
       tool,
       PathKind::File,
       {K::Stays, "the package's receipt does not list it"}},
      {"no receipt, the evidence lists it", std::nullopt, evidence, tool, PathKind::File, {K::Remove, ""}},
      {"no receipt, the evidence does not",
       std::nullopt,
       evidence,
       app,
       PathKind::Directory,
       {K::Stays, no_receipt}},
      {"neither", std::nullopt, std::nullopt, tool, PathKind::File, {K::Stays, no_receipt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(explain_unreceipted_path(c.receipt, c.evidence, c.path, c.kind), c.decision) << c.name;
}

TEST(ProductRemoval, DryRunLines) {
  // The target user's name and home appear in the TargetUser line, which differs with `purge`. The
  // evidence line joins its files with ", ".
  const TargetUser user{"alice", "the console user", "/Users/alice"};
  using S = RemovalStep::Kind;
  struct Case {
    RemovalStep step;
    bool purge;
    const char* line;
  } cases[] = {
      {{S::TargetUser, {}, "", {}},
       false,
       "as alice: record the removal once, remove Korvel's Claude Code and Codex integrations (/Users/alice/.korvel stays; --purge-local removes it too)"},
      {{S::TargetUser, {}, "", {}},
       true,
       "as alice: record the removal once, remove Korvel's Claude Code and Codex integrations, and remove /Users/alice/.korvel through the common drain"},
      {{S::RecordEvidence, "/e", "", {"/A", "/t"}},
       false,
       "record the removal evidence (/A, /t verified by the receipt), before any receipt is forgotten"},
      {{S::ForgetReceipt, {}, "com.orbelcast.korvel.pkg", {}},
       false,
       "forget the package receipt com.orbelcast.korvel.pkg"},
      {{S::ForgetEvidence, "/e", "", {}}, false, "forget the removal evidence, last"},
      {{S::Stays, "/x", "why", {}}, false, "/x stays: why"},
  };
  for (const Case& c : cases) EXPECT_EQ(dry_run_line(c.step, user, c.purge), c.line);
}

}  // namespace
}  // namespace korvel
