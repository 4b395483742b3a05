// Resuming an obligation where the last call left it, and the replacement
// of S3 uploads the store no longer takes.
#include <gtest/gtest.h>

#include "store/upload_fake.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

// publish() expects the drive to publish and gives the receipt; on any other result it records a
// test failure and gives an empty receipt. object_sha reads the sha256 that the fake stored for a
// session object.
class UploadResumeTest : public UploadFakeTest {
 protected:
  // Runs the driver and expects a publication; the receipt.
  PublishReceipt publish() {
    auto outcome = drive();
    if (!outcome) {
      ADD_FAILURE() << outcome.error().text();
      return {};
    }
    auto* p = std::get_if<DrivePublished>(&*outcome);
    if (!p) {
      ADD_FAILURE() << "not published";
      return {};
    }
    return p->receipt;
  }
  std::string object_sha(const std::string& name) const {
    return json::get_string(stored_object("sessions/" + name), "sha256");
  }
};

TEST_F(UploadResumeTest, StoredSegmentLeftUploadingIsProbedNotResent) {
  write_transcript(transcript_bytes(2 * MiB));
  // The failed commit leaves the obligation Uploaded. Rolling it back to Uploading and dropping
  // the object etag reproduces the state saved just before the storage POST.
  fault(Json{{"method", "POST"}, {"path", "korvel_store_commit"}, {"status", 500}, {"body", Json::object()}});
  ASSERT_FALSE(drive());
  // As if the process died between the storage POST and the save after it.
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  ASSERT_EQ(ob->state, SegmentState::Uploaded);
  ob->state = SegmentState::Uploading;
  ob->segments[0].state = SegmentState::Uploading;
  ob->segments[0].object_etag.reset();
  ASSERT_TRUE(save_obligation(target_.staging_dir, *ob));

  clear_requests();
  // Resuming must find the object already stored and go straight to the commit: no bytes sent, no
  // object POST and no new reservation.
  PublishReceipt r = publish();
  EXPECT_EQ(r.bytes_sent, 0u);
  EXPECT_EQ(count_requests("POST", "/storage/v1/object/"), 0);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_reserve"), 0);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_commit"), 1);
}

TEST_F(UploadResumeTest, FailedCommitIsRetriedWithoutUploading) {
  write_transcript(transcript_bytes(9 * MiB));
  // After a failed commit the obligation is Uploaded, so the retry sends only the commit and then
  // removes upload.json.
  fault(Json{{"method", "POST"}, {"path", "korvel_store_commit"}, {"status", 500}, {"body", Json::object()}});
  ASSERT_FALSE(drive());
  clear_requests();
  PublishReceipt r = publish();
  EXPECT_EQ(r.bytes_sent, 0u);
  EXPECT_EQ(requests().size(), 1u);  // the commit alone
  EXPECT_FALSE(std::filesystem::exists(target_.staging_dir / "upload.json"));
}

TEST_F(UploadResumeTest, StopCheckBeforeTheSecondSegment) {
  // With 1 MiB segments, the 3 MiB transcript has three segments. The second stop_check call stops
  // the drive after one segment has been sent.
  settings_.segment_size = MiB;
  write_transcript(transcript_bytes(3 * MiB));
  int calls = 0;
  settings_.stop_check = [&]() -> std::optional<std::string> {
    if (++calls == 2) return "budget";
    return std::nullopt;
  };
  auto outcome = drive();
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto* stopped = std::get_if<DriveStopped>(&*outcome);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, "budget");
  EXPECT_EQ(stopped->bytes_sent, MiB);

  settings_.stop_check = nullptr;
  clear_requests();
  PublishReceipt r = publish();
  // The resumed drive sends only the remaining two segments, 2 MiB, yet the receipt lists all
  // three.
  EXPECT_EQ(r.bytes_sent, 2 * MiB);
  EXPECT_EQ(r.layout.segments.size(), 3u);
  EXPECT_EQ(count_requests("POST", "/storage/v1/object/"), 2);
}

TEST_F(UploadResumeTest, EmptyTranscriptCommitsAnEmptyLayout) {
  // An empty transcript still publishes, with no segments, size 0 and the sha256 of empty input,
  // and uploads no object.
  write_transcript("");
  PublishReceipt r = publish();
  EXPECT_TRUE(r.layout.segments.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.sha256, sha256_hex(""));
  EXPECT_EQ(count_requests("POST", "/storage/v1/object/"), 0);
}

TEST_F(UploadResumeTest, PartRefusedAsTooLargeIsReplacedOnce) {
  // The fake refuses parts over 4 MiB, so the 8 MiB first part gets EntityTooLarge. The driver
  // aborts that upload and opens one more, which fails the same way, and then returns the storage
  // fault. The second upload and the fault stay saved in the obligation.
  configure(Json{{"max_part_bytes", 4 * MiB}});
  write_transcript(transcript_bytes(9 * MiB));
  auto outcome = drive();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().fault.cls, "storage");
  EXPECT_EQ(outcome.error().fault.code, "EntityTooLarge");
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 2);
  EXPECT_EQ(count_requests("DELETE", "/storage/v1/s3/", "uploadId"), 1);
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  EXPECT_TRUE(ob->segments[0].multipart);  // the second upload stays for the next call
  ASSERT_TRUE(ob->last_fault);
  EXPECT_EQ(ob->last_fault->code, "EntityTooLarge");
}

TEST_F(UploadResumeTest, RecordedPartTheStoreRefusesIsReplaced) {
  // The 20 MiB transcript is three parts (8, 8 and 4 MiB). After part 1 is accepted, its recorded
  // etag is overwritten with 32 zeros.
  const std::string bytes = transcript_bytes(20 * MiB);
  write_transcript(bytes);
  stop_after_first_part();
  ASSERT_TRUE(drive());
  // The record keeps a part's ETag that the store never gave: the listing
  // shows the same number and size, so it stays, and completion refuses it.
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  ob->segments[0].multipart->accepted[0].etag = std::string(32, '0');
  ASSERT_TRUE(save_obligation(target_.staging_dir, *ob));

  settings_.stop_check = nullptr;
  clear_requests();
  PublishReceipt r = publish();
  // The resumed drive sends parts 2 and 3 under the old upload, which is then deleted after
  // completion refuses it. It opens one new upload and resends all three parts, and the stored
  // object still hashes to the whole transcript.
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 1);
  EXPECT_EQ(count_requests("DELETE", "/storage/v1/s3/", "uploadId"), 1);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber"), 2 + 3);
  ASSERT_EQ(r.layout.segments.size(), 1u);
  EXPECT_EQ(object_sha(r.layout.segments[0].name), sha256_hex(bytes));
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(UploadResumeTest, RecordOfAnotherTranscriptIsCleanedUp) {
  write_transcript(transcript_bytes(9 * MiB));
  // This stop_check stops as soon as the obligation records an open multipart upload, which leaves
  // one upload open in the fake.
  settings_.stop_check = [&]() -> std::optional<std::string> {
    auto ob = read_obligation(target_.staging_dir);
    return ob && ob->segments[0].multipart ? std::optional<std::string>("budget") : std::nullopt;
  };
  ASSERT_TRUE(drive());
  ASSERT_EQ(open_uploads(), 1u);
  settings_.stop_check = nullptr;

  // With the target pointed at another transcript, the record belongs to a different source.
  // Publishing aborts the stale upload, releases its reservation and commits a second one.
  target_.transcript = home_.path() / "other.jsonl";
  write_transcript(transcript_bytes(MiB));
  publish();
  EXPECT_EQ(open_uploads(), 0u);
  auto states = reservation_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], "released");
  EXPECT_EQ(states[1], "committed");
}

}  // namespace
}  // namespace korvel::testing
