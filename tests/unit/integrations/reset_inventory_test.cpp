/*
 * Tests the reset inventory helpers on small trees built under a temporary directory: the digest
 * over a state home, the walk that refuses links and special files, and the search for the first
 * entry that belongs to the application. Every test builds its tree with put before calling the
 * helper, and each check depends only on that tree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "integrations/reset_inventory.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Records a test failure with the error text when the digest fails, then returns an empty string
// so that later comparisons fail instead of reading an error as a value.
std::string digest_of(const fs::path& home) {
  auto d = inventory_digest(home);
  EXPECT_TRUE(d) << d.error().text();
  return d.value_or("");
}

TEST(ResetDigest, LeavesOutBookkeepingButSeesRenames) {
  TempDir dir(false);
  const fs::path home = dir.path() / "state";
  put(home / "mirror" / "c1" / "s.jsonl", "transcript");
  put(home / "integration.json", "{}");
  // The baseline holds only mirror data and integration.json, so any later difference comes from
  // the bookkeeping entries added next.
  const std::string before = digest_of(home);
  put(home / "locks" / "config.lock", "");
  put(home / "lifecycle" / "id.json", "{}");
  put(home / "sync.lock", "");
  put(home / "sync.lock.holder.json", "{}");
  EXPECT_EQ(digest_of(home), before);
  put(home / "mirror" / "locks", "");  // only the top level is left out
  EXPECT_NE(digest_of(home), before);
  fs::remove(home / "mirror" / "locks");
  // Renaming keeps every byte of content, so a changed digest shows that relative paths feed the
  // hash as well as contents.
  fs::rename(home / "mirror" / "c1" / "s.jsonl", home / "mirror" / "c1" / "t.jsonl");
  EXPECT_NE(digest_of(home), before);
}

TEST(ResetDigest, FeedsEntriesInByteOrder) {
  TempDir dir(false);
  const fs::path home = dir.path() / "state";
  put(home / "b", "3");
  put(home / "ab", "2");
  put(home / "a", "1");
  put(home / "d" / "x", "4");
  // Entries are fed as path then content in byte order. A directory adds its path alone, so "a"=1,
  // "ab"=2, "b"=3, directory "d", then "d/x"=4 join to the expected input.
  EXPECT_EQ(digest_of(home), sha256_hex("a1ab2b3dd/x4"));
}

// The link sits two levels down to show the walk descends. It is removed before the FIFO is made,
// so the second refusal comes from the pipe alone. Only the link refusal names its path.
TEST(ResetWalk, RefusesLinksAndSpecialFilesAnywhere) {
  TempDir dir(false);
  const fs::path home = dir.path() / "state";
  put(home / "mirror" / "c1" / "s.jsonl", "x");
  EXPECT_TRUE(walk_state_home(home));
  fs::create_symlink(home / "mirror", home / "mirror" / "c1" / "inside");
  auto link = walk_state_home(home);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "reset refuses symlink " + (home / "mirror" / "c1" / "inside").string());
  fs::remove(home / "mirror" / "c1" / "inside");
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  auto fifo = walk_state_home(home);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "reset refuses non-regular state entries");
}

TEST(ResetApplicationState, SkipsBookkeepingIntegrationAndAnEmptyMirror) {
  TempDir dir(false);
  const fs::path home = dir.path() / "state";
  for (const char* name :
       {"locks/a.lock", "lifecycle/id.json", "sync.lock", "sync.lock.holder.json", "integration.json"})
    put(home / name, "");
  fs::create_directories(home / "mirror");
  // Lock, lifecycle and sync bookkeeping, integration.json and an empty mirror directory all count
  // as no application state.
  EXPECT_EQ(first_application_entry(home).value(), std::nullopt);
  put(home / "mirror" / "c1" / "s.jsonl", "x");
  // A file inside mirror makes the mirror itself the first application entry.
  EXPECT_EQ(first_application_entry(home).value(), "mirror");
  fs::remove_all(home / "mirror");
  put(home / "credentials.json", "{}");
  EXPECT_EQ(first_application_entry(home).value(), "credentials.json");
}

}  // namespace
}  // namespace korvel
