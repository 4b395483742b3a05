/*
 * Tests purge records, each a JSON file per channel under purges_dir. open_purge_record writes
 * them, parse_purge_state reads them, remove_purge_record deletes them, and list_purge_records
 * filters them. Each TempDir gives a test its own state home, so the files never carry over
 * between tests.
 */
#include "admin/purge_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::mode_of;
using testing::put;
using testing::safe_id;
using testing::slurp;

// Builds the fields in record key order. The bucket name is derived from the id, and the object
// count is 3.
PurgeState record(std::string_view id, std::string started_at, std::string name = "dev",
                  std::string workspace = "w1") {
  return {safe_id(id),           std::move(name),
          std::move(workspace),  "bucket-" + std::string(id),
          std::move(started_at), 3};
}

TEST(PurgeRecords, OpenWritesTheSixKeysInOrder) {
  testing::TempDir dir;
  // Under umask 022, a plainly created file would be 0644. The 0600 on the record and on .lock
  // therefore shows their modes are set explicitly, while the directory gets 0755.
  testing::ScopedUmask mask(022);
  ASSERT_TRUE(open_purge_record(record("c1", "2026-01-02T03:04:05Z")));
  // The record is indented with two spaces, keeps a fixed key order and has no trailing newline.
  EXPECT_EQ(
      slurp(purge_record_path(safe_id("c1"))),
      "{\n  \"channel_id\": \"c1\",\n  \"name\": \"dev\",\n  \"workspace_id\": \"w1\",\n  \"bucket_id\": \"bucket-c1\",\n  \"started_at\": \"2026-01-02T03:04:05Z\",\n  \"object_count\": 3\n}");
  EXPECT_EQ(mode_of(purge_record_path(safe_id("c1"))), 0600);
  EXPECT_EQ(mode_of(purges_dir()), 0755);
  EXPECT_EQ(mode_of(purges_dir() / ".lock"), 0600);
}

TEST(PurgeRecords, OpenAgainKeepsTheEarlierStart) {
  testing::TempDir dir;
  struct Case {
    std::string stored;  // "" for a record that is not JSON
    std::string next;
    std::string kept;
  } cases[] = {
      {"2026-01-02T03:04:05Z", "2026-05-05T00:00:00Z", "2026-01-02T03:04:05Z"},
      {"2026-05-05T00:00:00Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026", "2026-01-01T00:00:00Z", "2026"},
      {"", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
  };
  // Reopening replaces every field except started_at, which keeps the earlier start. A stored
  // "2026" is kept over a full timestamp it prefixes, and a record that is not JSON takes the new
  // start.
  for (const Case& c : cases) {
    if (c.stored.empty())
      put(purge_record_path(safe_id("c1")), "{not json");
    else
      ASSERT_TRUE(open_purge_record(record("c1", c.stored)));
    PurgeState next = record("c1", c.next, "other", "w2");
    next.bucket_id = "b2";
    next.object_count = 9;
    ASSERT_TRUE(open_purge_record(next));
    auto got = parse_purge_state(slurp(purge_record_path(safe_id("c1"))));
    ASSERT_TRUE(got) << got.error();
    PurgeState want = next;
    want.started_at = c.kept;
    EXPECT_EQ(*got, want) << c.stored << " then " << c.next;
    // Removal resets the file so that the next case opens a fresh record.
    ASSERT_TRUE(remove_purge_record(safe_id("c1")));
  }
}

TEST(PurgeRecords, RemoveIsIdempotent) {
  testing::TempDir dir;
  // Removing a record that is absent succeeds, both before creation and after an earlier removal.
  ASSERT_TRUE(remove_purge_record(safe_id("c1")));
  ASSERT_TRUE(open_purge_record(record("c1", "2026-01-02T03:04:05Z")));
  ASSERT_TRUE(remove_purge_record(safe_id("c1")));
  EXPECT_FALSE(std::filesystem::exists(purge_record_path(safe_id("c1"))));
  ASSERT_TRUE(remove_purge_record(safe_id("c1")));
}

TEST(PurgeRecords, ParseNeedsAllKeysAndAFileSafeId) {
  const std::string good =
      R"({"object_count":1,"started_at":"t","bucket_id":"b","workspace_id":"w","name":"n","channel_id":"c","x":0})";
  ASSERT_TRUE(parse_purge_state(good));
  EXPECT_EQ(parse_purge_state(good)->channel_id.str(), "c");
  // All six keys are needed, the count must not be negative, and the channel id must be a usable
  // file name, so "../x" and "" are rejected. Extra keys and any key order are accepted, as the
  // good record shows.
  for (
      std::string bad :
      {R"({"started_at":"t","bucket_id":"b","workspace_id":"w","name":"n","channel_id":"c"})",
       R"({"object_count":-1,"started_at":"t","bucket_id":"b","workspace_id":"w","name":"n","channel_id":"c"})",
       R"({"object_count":1,"started_at":"t","bucket_id":"b","workspace_id":"w","name":"n","channel_id":"../x"})",
       R"({"object_count":1,"started_at":"t","bucket_id":"b","workspace_id":"w","name":"n","channel_id":""})",
       R"([1])", "nope"})
    EXPECT_FALSE(parse_purge_state(bad)) << bad;
}

TEST(PurgeRecords, ListingMatchesExactlyAndSkipsTheRest) {
  testing::TempDir dir;
  // A missing directory yields an empty list rather than an error.
  EXPECT_TRUE(list_purge_records(purges_dir(), "w1", "dev").empty());  // no directory yet
  ASSERT_TRUE(open_purge_record(record("c1", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(open_purge_record(record("c2", "2026-01-01T00:00:00Z", "dev", "w2")));
  ASSERT_TRUE(open_purge_record(record("c3", "2026-01-01T00:00:00Z", "Dev")));
  ASSERT_TRUE(open_purge_record(record("c4", "2025-01-01T00:00:00Z")));
  const std::string text = slurp(purge_record_path(safe_id("c1")));
  put(purges_dir() / ".json", text);
  put(purges_dir() / "c5.json.bak", text);
  put(purges_dir() / "c6.jsonx", text);
  put(purges_dir() / "broken.json", "{");
  std::filesystem::create_directories(purges_dir() / "dir.json");
  // Workspace and name match exactly, case included, and an older start (c4) is still listed. Only
  // <id>.json files that parse are kept. ".json", ".json.bak", ".jsonx", broken JSON and a
  // directory are skipped.
  std::vector<PurgeState> got = list_purge_records(purges_dir(), "w1", "dev");
  std::vector<std::string> ids;
  for (const PurgeState& s : got) ids.push_back(s.channel_id.str());
  // Sorted before comparing, since the listing order is not pinned.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c4"}));
}

}  // namespace
}  // namespace korvel
