// Which local copy of a snapshot a download may seed from.
#include "sync/mirror_copies.hpp"

#include <gtest/gtest.h>

#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;

// A channel directory of workspace holding a copy of session s1 made from
// generation 2 with that many segments; exact copies have the wanted size
// and digest.
void plant(const fs::path& dir, const std::string& workspace, std::size_t segments, bool exact) {
  put(channel_manifest_path(dir), json::dump_compact(Json{{"workspace", {{"id", workspace}}}}));
  ObjectState object;
  object.etag = "g2:1:x";
  object.size = exact ? 100 : 60;
  object.sha256 = exact ? "want" : "part";
  object.layout.generation = 2;
  for (std::size_t i = 0; i < segments; ++i)
    object.layout.segments.push_back({"seg" + std::to_string(i), 10, "d"});
  object.mirror_file = "s1-copy.jsonl";
  put(dir / "s1-copy.jsonl", std::string(object.size, 'x'));
  SyncState state;
  state.objects[object_key("s1")] = object;
  put(sync_state_path(dir), encode_sync_state(state));
}

class MirrorCopiesTest : public ::testing::Test {
 protected:
  DownloadJob wanted() const {
    DownloadJob job{safe_id("s1")};
    job.generation = 2;
    job.total_size = 100;
    job.total_sha256 = "want";
    return job;
  }
  std::optional<MirrorCopy> scan(const fs::path& own = channel_mirror_dir(safe_id("own"))) const {
    return scan_mirror_copies(safe_id("w1"), own, safe_id("s1"), wanted());
  }

  testing::TempDir home_;
  fs::path mirror = mirror_root();
  fs::path exported = workspace_export_dir(safe_id("w1"));
};

TEST_F(MirrorCopiesTest, OnlyOtherChannelsOfTheWorkspaceOffer) {
  plant(mirror / ".store", "w1", 0, true);
  plant(mirror / "other-ws", "w2", 0, true);
  plant(mirror / "own", "w1", 0, true);
  EXPECT_FALSE(scan());

  plant(mirror / "linked-file", "w1", 0, true);
  fs::remove(mirror / "linked-file" / "s1-copy.jsonl");
  fs::create_symlink(mirror / "own" / "s1-copy.jsonl", mirror / "linked-file" / "s1-copy.jsonl");
  EXPECT_FALSE(scan());

  plant(mirror / "c2", "w1", 0, true);
  auto copy = scan();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path, mirror / "c2" / "s1-copy.jsonl");
  EXPECT_TRUE(copy_matches(copy, 100, "want"));
  EXPECT_FALSE(copy_matches(copy, 100, "other"));
  EXPECT_FALSE(copy_matches(std::nullopt, 100, "want"));
}

TEST_F(MirrorCopiesTest, AnExactCopyWinsElseTheFirstWithTheMostSegments) {
  // "export" sorts before "mirror": its channels are looked at first.
  plant(exported / "c1", "w1", 2, false);
  plant(mirror / "c2", "w1", 2, false);
  auto copy = scan();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path, exported / "c1" / "s1-copy.jsonl");
  EXPECT_EQ(copy->segments.size(), 2u);

  plant(mirror / "c3", "w1", 3, false);
  EXPECT_EQ(scan()->path, mirror / "c3" / "s1-copy.jsonl");

  // An exact copy ends the scan, whatever comes later.
  plant(exported / "c1", "w1", 0, true);
  EXPECT_EQ(scan()->path, exported / "c1" / "s1-copy.jsonl");

  // Seen from an export directory, its own directory is passed over.
  EXPECT_EQ(scan(exported / "c1")->path, mirror / "c3" / "s1-copy.jsonl");
}

TEST_F(MirrorCopiesTest, ARecordedCopyNeedsAPlainFileName) {
  ObjectState object;
  object.size = 5;
  object.layout.generation = 3;
  EXPECT_FALSE(local_copy_of("/d", object));
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    object.mirror_file = bad;
    EXPECT_FALSE(local_copy_of("/d", object)) << bad;
  }
  object.mirror_file = "f.jsonl";
  auto copy = local_copy_of("/d", object);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path, fs::path("/d/f.jsonl"));
  EXPECT_EQ(copy->generation, 3u);
}

}  // namespace
}  // namespace korvel
