// The part workers' handling of each UploadPart answer.
#include <gtest/gtest.h>

#include "store/part_buffers.hpp"
#include "store/upload_fake.hpp"
#include "store/upload_parts.hpp"
#include "support/md5_hex.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

// accepted() gives the first segment's accepted parts as the saved obligation in the staging
// directory records them. It is empty when there is no obligation or no open upload.
class UploadPartsTest : public UploadFakeTest {
 protected:
  std::vector<AcceptedPart> accepted() const {
    auto ob = read_obligation(target_.staging_dir);
    return ob && ob->segments[0].multipart ? ob->segments[0].multipart->accepted
                                           : std::vector<AcceptedPart>{};
  }
};

TEST_F(UploadPartsTest, WeakQuotedEtagIsStoredBare) {
  const std::string bytes = transcript_bytes(9 * MiB);
  write_transcript(bytes);
  const std::string md5 = md5_hex(bytes.substr(0, 8 * MiB));
  // The fake answers part PUTs with a weak, quoted etag. The worker stores it without the W/ and
  // the quotes, together with the size and sha256 of the first 8 MiB, which is the first part of a
  // 9 MiB transcript.
  fault(Json{{"method", "PUT"}, {"path", "/storage/v1/s3/"}, {"etag", "W/\"" + md5 + "\""}});
  stop_after_first_part();
  auto outcome = drive();
  ASSERT_TRUE(outcome && std::holds_alternative<DriveStopped>(*outcome));
  auto parts = accepted();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].etag, md5);
  EXPECT_EQ(parts[0].size, 8 * MiB);
  EXPECT_EQ(parts[0].sha256, sha256_hex(bytes.substr(0, 8 * MiB)));
  // bytes_sent counts only the accepted part, 8 MiB of the 9.
  EXPECT_EQ(std::get<DriveStopped>(*outcome).bytes_sent, 8 * MiB);
}

TEST_F(UploadPartsTest, EmptyEtagFailsThePart) {
  write_transcript(transcript_bytes(9 * MiB));
  settings_.workers = 1;
  // An answer with an empty etag fails the drive with an Api error, and nothing is recorded as
  // accepted.
  fault(Json{{"method", "PUT"}, {"path", "/storage/v1/s3/"}, {"etag", ""}});
  auto outcome = drive();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Api);
  EXPECT_EQ(outcome.error().text(), "S3 upload-part response omitted ETag");
  EXPECT_TRUE(accepted().empty());
  // Only the first part left; the worker ended at the failure.
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/"), 1);
}

TEST_F(UploadPartsTest, TruncatedTranscriptAbandonsTheUpload) {
  write_transcript(transcript_bytes(9 * MiB));
  // This stop_check never asks to stop. Each call shrinks the transcript to 8 MiB + 10 bytes, so
  // part 2 no longer matches its pin. The drive then returns DriveRestart rather than an error,
  // aborts the open upload and removes the obligation.
  settings_.stop_check = [this]() -> std::optional<std::string> {
    std::filesystem::resize_file(target_.transcript, 8 * MiB + 10);
    return std::nullopt;
  };
  settings_.workers = 1;
  auto outcome = drive();
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto* restart = std::get_if<DriveRestart>(&*outcome);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->message, "part 2 of the pinned range changed or was truncated");
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_FALSE(read_obligation(target_.staging_dir));
}

TEST_F(UploadPartsTest, ZeroWorkersStillSendsWithOne) {
  write_transcript(transcript_bytes(9 * MiB));
  // A worker count of 0 is run as one worker: the 9 MiB transcript still goes up as two PUTs and
  // is published.
  settings_.workers = 0;
  auto outcome = drive();
  ASSERT_TRUE(outcome && std::holds_alternative<DrivePublished>(*outcome));
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/"), 2);
}

TEST_F(UploadPartsTest, PartsOfEverySegmentShareTheBoundedBuffers) {
  // A segment of eight parts, enough for a worker to read one ahead, then
  // one of two: ten parts through four workers.
  write_transcript(transcript_bytes(80 * MiB));
  // With 64 MiB segments, 80 MiB splits into a 64 MiB segment of eight 8 MiB parts and a 16 MiB
  // segment of two, so ten PUTs in all.
  settings_.segment_size = 64 * MiB;
  reset_part_buffer_counts();
  auto outcome = drive();
  ASSERT_TRUE(outcome && std::holds_alternative<DrivePublished>(*outcome));
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/"), 10);
  const PartBufferCounts counts = part_buffer_counts();
  // Both the peak number of live buffers and the total ever made stay within the limit for four
  // workers, so buffers are reused across segments.
  EXPECT_LE(counts.most_alive, part_buffer_limit(4));
  EXPECT_LE(counts.made, part_buffer_limit(4));
}

}  // namespace
}  // namespace korvel::testing
