/*
 * Tests remove_tree_nofollow, whose result is false on success and equals permission_denied when a
 * file cannot be removed. A planted tree goes with its links unlinked and their targets kept. A
 * link given as the path is removed alone. Missing paths count as removed. A deep tree goes whole.
 */
#include "platform/tree_remove.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/needs.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

// A tree with links to a file and a directory outside it, at several depths.
struct Planted {
  fs::path tree, outside_file, outside_dir;
};

// Links to a file, a directory (twice, one of them deeper) and a missing target mean that
// following any link would reach outside the tree or meet a dangling link.
Planted plant(const fs::path& root) {
  Planted p{root / "tree", root / "outside.txt", root / "outside-dir"};
  put(p.outside_file, "keep me");
  put(p.outside_dir / "inner.txt", "keep me too");
  put(p.tree / "a.jsonl", "x");
  put(p.tree / "deep" / "deeper" / "b.jsonl", "y");
  fs::create_directories(p.tree / "empty");
  fs::create_symlink(p.outside_file, p.tree / "file-link");
  fs::create_symlink(p.outside_dir, p.tree / "dir-link");
  fs::create_symlink(p.outside_dir, p.tree / "deep" / "deeper" / "dir-link");
  fs::create_symlink(root / "nowhere", p.tree / "dangling");
  return p;
}

TEST(RemoveTreeNofollow, RemovesTheTreeAndOnlyUnlinksItsLinks) {
  TempDir tmp(false);
  Planted p = plant(tmp.path());
  EXPECT_FALSE(remove_tree_nofollow(p.tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.tree)));
  EXPECT_EQ(slurp(p.outside_file), "keep me");
  EXPECT_EQ(slurp(p.outside_dir / "inner.txt"), "keep me too");
}

TEST(RemoveTreeNofollow, ALinkInThePathsPlaceIsUnlinkedNotFollowed) {
  TempDir tmp(false);
  Planted p = plant(tmp.path());
  fs::path link = tmp.path() / "link-to-tree";
  fs::create_symlink(p.tree, link);
  EXPECT_FALSE(remove_tree_nofollow(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(p.tree / "a.jsonl"));
}

TEST(RemoveTreeNofollow, MissingPathsFilesAndTrailingSlashes) {
  TempDir tmp(false);
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / "absent"));
  // Neither a missing entry nor a missing parent is an error, and a trailing slash still removes
  // the directory itself.
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / "no-parent" / "absent"));
  put(tmp.path() / "plain", "x");
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / "plain"));
  EXPECT_FALSE(fs::exists(tmp.path() / "plain"));
  put(tmp.path() / "dir" / "f", "x");
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / "dir" / ""));
  EXPECT_FALSE(fs::exists(tmp.path() / "dir"));
}

TEST(RemoveTreeNofollow, ATreeDeeperThanTheCallStackLikes) {
  TempDir tmp(false);
  fs::path leaf = tmp.path() / "top";
  // 200 nested directories with one file at the bottom, all expected to go.
  for (int i = 0; i < 200; ++i) leaf /= "d";
  put(leaf / "f", "x");
  EXPECT_FALSE(remove_tree_nofollow(tmp.path() / "top"));
  EXPECT_FALSE(fs::exists(tmp.path() / "top"));
}

TEST(RemoveTreeNofollow, AFileThatCannotGoStopsTheRemoval) {
  if (::geteuid() != 0) SKIP_WITHOUT("needs root: hands the tree to another user");
  TempDir tmp(false);
  const fs::path tree = tmp.path() / "tree";
  put(tree / "locked" / "f", "x");
  // Others may search tmp, so the child that drops root can still reach the tree handed to uid
  // 65534.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& p : {tree, tree / "locked", tree / "locked" / "f"})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // locked is read and search only for its owner, so the child cannot unlink f. It must get
  // permission_denied, and f must stay.
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  // Exit code 2 means root could not be dropped; 1 means a different result.
  int status = testing::run_in_child([&] {
    if (!testing::drop_root()) return 2;
    return remove_tree_nofollow(tree) == std::errc::permission_denied ? 0 : 1;
  });
  EXPECT_EQ(testing::child_exit_code(status), 0);
  EXPECT_TRUE(fs::exists(tree / "locked" / "f"));
}

}  // namespace
}  // namespace korvel
