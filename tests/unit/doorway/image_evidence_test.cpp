/*
 * Tests how a failed image record write is kept as owed and retried. settle_image_record tries
 * once, or skips the try when handed a reason, and stores the error with a retry time in
 * evidence.owed. retry_owed_image_record writes again only once that time has come, and on success
 * clears the debt so in_place() holds.
 */
#include "doorway/image_evidence.hpp"

#include <gtest/gtest.h>

#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

TEST(ImageEvidence, OwedRecordRetriesOnADoublingDelay) {
  testing::TempDir dir;
  bool fails = true;
  int writes = 0;
  ImageRecordWriter write = [&](const ImageRecord&) -> Status {
    ++writes;
    if (fails) return std::unexpected(CommandError::other("disk full"));
    return {};
  };
  ImageEvidence evidence;
  ImageRecord record;
  record.pid = 77;
  settle_image_record(evidence, record, std::nullopt, 1000, write);
  ASSERT_TRUE(evidence.owed.has_value());
  EXPECT_EQ(evidence.owed->error, "disk full");
  EXPECT_FALSE(evidence.in_place());

  // Each failed try doubles the wait, up to 300 s.
  double now = 1000;
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) {
    // A millisecond early nothing is tried; only the due calls add writes.
    EXPECT_FALSE(retry_owed_image_record(evidence, evidence.owed->retry_at - 0.001, write));
    now = evidence.owed->retry_at;
    EXPECT_FALSE(retry_owed_image_record(evidence, now, write));
    waits.push_back(evidence.owed->retry_at - now);
  }
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 40, 80, 160, 300, 300, 300}));
  // One write comes from settle and one from each due retry.
  EXPECT_EQ(writes, 9);

  fails = false;
  EXPECT_TRUE(retry_owed_image_record(evidence, evidence.owed->retry_at, write));
  EXPECT_TRUE(evidence.in_place());
  EXPECT_EQ(evidence.record_path, image_record_path(77));
  EXPECT_FALSE(retry_owed_image_record(evidence, 1e9, write));
}

TEST(ImageEvidence, UnknownStartIsOwedWithoutATry) {
  testing::TempDir dir;
  int writes = 0;
  ImageRecordWriter write = [&](const ImageRecord&) -> Status {
    ++writes;
    return {};
  };
  ImageEvidence evidence;
  settle_image_record(evidence, ImageRecord{}, "this process's start identity is unknown", 10, write);
  EXPECT_EQ(writes, 0);
  // With a reason given, the first retry is 5 s after now=10.
  EXPECT_EQ(evidence.owed->retry_at, 15);
  EXPECT_EQ(evidence.owed->error, "this process's start identity is unknown");
}

}  // namespace
}  // namespace korvel
