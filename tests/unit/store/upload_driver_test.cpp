// The upload driver against the backend stand-in: whole publications,
// resumption after a killed process, appends and lost S3 uploads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/cooldown.hpp"
#include "store/upload_fake.hpp"
#include "support/child.hpp"
#include "support/hang_limit.hpp"
#include "util/digest.hpp"

namespace korvel::testing {
namespace {

// Records a non-fatal failure and returns null both when the drive failed and when it ended in
// some other alternative (its variant index is printed), so callers ASSERT on the pointer. The
// pointer refers into outcome, which must outlive it.
const PublishReceipt* published(const Result<DriveOutcome>& outcome) {
  if (!outcome) {
    ADD_FAILURE() << "drive failed: " << outcome.error().text();
    return nullptr;
  }
  auto* p = std::get_if<DrivePublished>(&*outcome);
  if (!p) ADD_FAILURE() << "drive did not publish (outcome " << outcome->index() << ")";
  return p ? &p->receipt : nullptr;
}

// An S3-style XML error carrying the given code, returned as Json because fault rules take their
// body as Json.
Json s3_error_body(const std::string& code) {
  return "<Error><Code>" + code + "</Code><Message>injected</Message></Error>";
}

class UploadDriverTest : public UploadFakeTest {};

// One reserve, one multipart create (query "uploads"), three part PUTs, one complete (POST with
// uploadId) and one commit. Three parts fit the 8 MiB first part seen in
// PartWorkersSendOnlyWhatIsMissing.
TEST_F(UploadDriverTest, PublishesTwentyMiBInThreeParts) {
  const std::string bytes = transcript_bytes(20 * MiB);
  write_transcript(bytes);
  auto outcome = drive();
  const PublishReceipt* r = published(outcome);
  ASSERT_TRUE(r);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_reserve"), 1);
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 1);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber"), 3);
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploadId"), 1);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_commit"), 1);
  // The staging record is removed once the commit lands.
  EXPECT_FALSE(std::filesystem::exists(target_.staging_dir / "upload.json"));

  ASSERT_EQ(r->layout.segments.size(), 1u);
  Json object = stored_object("sessions/" + r->layout.segments[0].name);
  EXPECT_EQ(json::get_string(object, "sha256"), sha256_hex(bytes));
  EXPECT_EQ(r->sha256, sha256_hex(bytes));
  EXPECT_EQ(r->size, 20 * MiB);
  EXPECT_EQ(r->bytes_sent, 20 * MiB);
  EXPECT_TRUE(r->not_an_append);
  EXPECT_FALSE(r->superseded);
  auto layout = current_layout();
  ASSERT_TRUE(layout);
  // The receipt's tag must equal the tag built from the freshly fetched layout.
  EXPECT_EQ(r->layout_tag, layout->tag);

  // Nothing changed: nothing is sent.
  clear_requests();
  // Given the current layout and an unchanged transcript, the drive publishes with zero bytes, the
  // same tag and no reservation.
  auto again = drive(layout);
  const PublishReceipt* same = published(again);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bytes_sent, 0u);
  EXPECT_EQ(same->layout_tag, layout->tag);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_reserve"), 0);
}

TEST_F(UploadDriverTest, KilledMidUploadResumesWithTheMissingParts) {
  const std::string bytes = transcript_bytes(20 * MiB);
  write_transcript(bytes);
  // The third part stalls: the stand-in stops reading its body for longer
  // than the wait below.
  fault(Json{{"method", "PUT"},
             {"path", "/storage/v1/s3/"},
             {"skip", 2},
             {"stall_request_s", 2 * kHangLimit.count()},
             {"count", 0}});

  // The child builds its own clients, as a new process would, and leaves through _exit, which
  // skips atexit handlers and static destructors, so the fixture is not torn down twice.
  pid_t child = fork_when_quiet();
  if (child == 0) {
    open_clients();
    (void)drive();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The parent polls upload.json every 50 ms, up to kHangLimit, until the first segment's
  // multipart record lists two accepted parts, then finds the part listed but not accepted, which
  // is the stalled one, and its length.
  bool two_accepted = false;
  std::uint32_t missing = 0;  // the stalled part
  std::uint64_t missing_len = 0;
  // Waits while the third part stalls: past that it would be accepted too.
  for (auto end = std::chrono::steady_clock::now() + kHangLimit;
       !two_accepted && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ob = read_obligation(target_.staging_dir);
    two_accepted = ob && !ob->segments.empty() && ob->segments[0].multipart &&
                   ob->segments[0].multipart->accepted.size() == 2;
    if (!two_accepted) continue;
    // With three parts and two accepted exactly one part qualifies; if more did, the last one
    // would win.
    for (const auto& p : ob->segments[0].parts) {
      const auto& accepted = ob->segments[0].multipart->accepted;
      if (std::none_of(accepted.begin(), accepted.end(),
                       [&](const auto& a) { return a.number == p.number; })) {
        missing = p.number;
        missing_len = p.len;
      }
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(two_accepted) << "two parts were never recorded";

  // Clearing the faults and the log, then fresh clients, makes the second drive look like a new
  // process.
  control("DELETE", "/faults");
  clear_requests();
  open_clients();
  auto outcome = drive();
  const PublishReceipt* r = published(outcome);
  ASSERT_TRUE(r);
  // The resumed drive makes no new reservation and no new multipart create: one listing GET, one
  // part PUT for exactly the missing number, and bytes_sent equal to that part's length.
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_reserve"), 0);
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 0);
  EXPECT_EQ(count_requests("GET", "/storage/v1/s3/", "uploadId"), 1);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber=" + std::to_string(missing)), 1);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber"), 1);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_commit"), 1);
  EXPECT_EQ(r->bytes_sent, missing_len);
  Json object = stored_object("sessions/" + r->layout.segments[0].name);
  EXPECT_EQ(json::get_string(object, "sha256"), sha256_hex(bytes));
}

TEST_F(UploadDriverTest, AppendedMiBExtendsWithOneStoragePost) {
  const std::string first = transcript_bytes(20 * MiB);
  write_transcript(first);
  ASSERT_TRUE(published(drive()));
  auto before = current_layout();
  ASSERT_TRUE(before);

  const std::string tail = transcript_bytes(1 * MiB, 'z');
  append_transcript(tail);
  clear_requests();
  // Driving from the pre-append layout reserves an extension and sends the 1 MiB tail as one
  // object POST, with no S3 part PUTs.
  auto outcome = drive(before);
  const PublishReceipt* r = published(outcome);
  ASSERT_TRUE(r);
  EXPECT_EQ(count_requests("POST", "/rpc/korvel_store_reserve"), 1);
  EXPECT_EQ(count_requests("POST", "/storage/v1/object/"), 1);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/"), 0);
  EXPECT_FALSE(r->not_an_append);
  EXPECT_EQ(r->bytes_sent, 1 * MiB);
  EXPECT_EQ(r->size, 21 * MiB);
  EXPECT_EQ(r->sha256, sha256_hex(first + tail));

  Json s = state();
  const Json& last = s["reservations"].back();
  EXPECT_EQ(json::get_string(last, "kind"), "extension");
  EXPECT_EQ(last["extends"], before->layout.generation);
  auto after = current_layout();
  ASSERT_TRUE(after);
  // The generation stays the same and the layout gains a second segment, while the first keeps its
  // name; the new object's digest is that of the tail alone.
  EXPECT_EQ(after->layout.generation, before->layout.generation);
  ASSERT_EQ(after->layout.segments.size(), 2u);
  EXPECT_EQ(after->layout.segments[0].name, before->layout.segments[0].name);
  EXPECT_EQ(after->layout.segments[1].size, 1 * MiB);
  EXPECT_EQ(json::get_string(stored_object("sessions/" + after->layout.segments[1].name), "sha256"),
            sha256_hex(tail));
}

TEST_F(UploadDriverTest, LostUploadDuringPartsStartsANewOne) {
  const std::string bytes = transcript_bytes(20 * MiB);
  write_transcript(bytes);
  // Unlike the next test, this rule has no count field, and the drive still publishes after
  // creating a second upload.
  fault(Json{{"method", "PUT"},
             {"path", "/storage/v1/s3/"},
             {"status", 404},
             {"body", s3_error_body("NoSuchUpload")}});
  std::optional<FaultRecord> seen;
  std::mutex seen_mutex;
  // The stop check serves only as a hook to capture the first last_fault written to upload.json
  // during the drive; it never stops. The mutex guards seen against concurrent calls of the check.
  settings_.stop_check = [&]() -> std::optional<std::string> {
    auto ob = read_obligation(target_.staging_dir);
    std::lock_guard lock(seen_mutex);
    if (ob && ob->last_fault && !seen) seen = ob->last_fault;
    return std::nullopt;
  };
  auto outcome = drive();
  const PublishReceipt* r = published(outcome);
  ASSERT_TRUE(r);
  // Two multipart creates: the lost upload and its replacement. The captured fault is classified
  // as storage / no_such_upload.
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 2);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cls, "storage");
  EXPECT_EQ(seen->code, "no_such_upload");
  EXPECT_EQ(json::get_string(stored_object("sessions/" + r->layout.segments[0].name), "sha256"),
            sha256_hex(bytes));
}

// With count 0 every part PUT keeps failing; after three created uploads the drive returns
// DriveStopped with reason "restarts", not an error, and upload.json keeps the segment without a
// multipart record but with the last fault.
TEST_F(UploadDriverTest, ThirdLostUploadPausesTheCall) {
  write_transcript(transcript_bytes(9 * MiB));
  fault(Json{{"method", "PUT"},
             {"path", "/storage/v1/s3/"},
             {"status", 404},
             {"count", 0},
             {"body", s3_error_body("NoSuchUpload")}});
  auto outcome = drive();
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto* stopped = std::get_if<DriveStopped>(&*outcome);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, "restarts");
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 3);
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  EXPECT_FALSE(ob->segments[0].multipart);
  ASSERT_TRUE(ob->last_fault);
  EXPECT_EQ(ob->last_fault->code, "no_such_upload");

  // The next call creates a fourth upload and, with the store healthy, commits.
  control("DELETE", "/faults");
  clear_requests();
  ASSERT_TRUE(published(drive()));
  EXPECT_EQ(count_requests("POST", "/storage/v1/s3/", "uploads"), 1);
}

// With one worker, the first part PUT gets a 503 with Retry-After 120. The drive fails as a
// Transfer error of class http and code 503, marks a cooldown in the service state and keeps the
// multipart record for resumption.
TEST_F(UploadDriverTest, ServiceUnavailableOnAPartStartsTheCooldown) {
  write_transcript(transcript_bytes(20 * MiB));
  settings_.workers = 1;
  fault(Json{{"method", "PUT"},
             {"path", "/storage/v1/s3/"},
             {"status", 503},
             {"headers", {{"Retry-After", "120"}}},
             {"body", s3_error_body("SlowDown")}});
  auto outcome = drive();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(outcome.error().fault.cls, "http");
  EXPECT_EQ(outcome.error().fault.code, "503");
  EXPECT_TRUE(active_cooldown(*context_->state, now_unix()));
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/"), 1);
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  EXPECT_TRUE(ob->segments[0].multipart);

  // While it lasts nothing is sent.
  clear_requests();
  // open_clients builds a new service state, yet the second drive is refused before sending
  // anything, so the cooldown outlives the object that recorded it; the refusal is reported as
  // 429, not 503.
  open_clients();
  auto again = drive();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fault.cls, "http");
  EXPECT_EQ(again.error().fault.code, "429");
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(UploadDriverTest, PartWorkersSendOnlyWhatIsMissing) {
  // A resumed upload whose store already holds part 1 in the pinned form
  // adopts it from the listing.
  write_transcript(transcript_bytes(20 * MiB));
  // The first drive stops with "budget" after the first part, whose 8 MiB is all it sent.
  stop_after_first_part();
  auto first = drive();
  ASSERT_TRUE(first) << first.error().text();
  auto* stopped = std::get_if<DriveStopped>(&*first);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, "budget");
  EXPECT_EQ(stopped->bytes_sent, 8 * MiB);

  // Forget the accepted part locally: the listing brings it back.
  auto ob = read_obligation(target_.staging_dir);
  ASSERT_TRUE(ob);
  ob->segments[0].multipart->accepted.clear();
  ASSERT_TRUE(save_obligation(target_.staging_dir, *ob));
  settings_.stop_check = nullptr;
  clear_requests();
  ASSERT_TRUE(published(drive()));
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber=1"), 0);
  EXPECT_EQ(count_requests("PUT", "/storage/v1/s3/", "partNumber"), 2);
}

}  // namespace
}  // namespace korvel::testing
