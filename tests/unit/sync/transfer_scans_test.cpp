// Due tests, backlog summaries and permanent faults over staged transfers.
#include "sync/transfer_scans.hpp"

#include <gtest/gtest.h>

#include "foundation/state_paths.hpp"
#include "store/obligation.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::TempDir;

// Builds an upload record for entry "s" with the given parked flag, next retry time and pinned
// time; the two attempts and the "timeout" fault are fixed so the due test can check that a
// withheld entry carries the record's fault.
Obligation obligation(bool parked, double next_retry, double pinned) {
  Obligation o;
  o.session_id = "s";
  o.source = "/t/s.jsonl";
  o.pinned_unix = pinned;
  o.parked = parked;
  o.next_retry_unix = next_retry;
  o.attempts = 2;
  o.last_fault = FaultRecord{"network", "timeout", "slow", 10};
  return o;
}

// Builds a download checkpoint through new_checkpoint with `updated` as its update time, then
// overrides the start time, parked flag and retry time; the "range_invalid" fault is what the
// unparking case expects to survive.
Checkpoint checkpoint(std::string tag, bool parked, double next_retry, double begun, double updated) {
  DownloadJob job{safe_id("s")};
  job.layout_tag = std::move(tag);
  Checkpoint c = new_checkpoint("b", "w", "c", updated, job);
  c.begun_unix = begun;
  c.parked = parked;
  c.next_retry_unix = next_retry;
  c.attempts = 3;
  c.last_fault = FaultRecord{"storage", "range_invalid", "gone", 20};
  return c;
}

// A download job whose layout tag checkpoint_due compares with the tag stored in the checkpoint of
// the same id.
DownloadJob job_tagged(std::string_view id, std::string tag) {
  DownloadJob job{safe_id(id)};
  job.layout_tag = std::move(tag);
  return job;
}

// With the clock at 100, a record retrying at 110 is withheld while one retrying at exactly 100 is
// due; a parked record is due in foreground and background ticks but withheld in a continuation;
// an unreadable or absent record never blocks the upload.
TEST(TransferScans, UploadDueTests) {
  TempDir tmp(false);
  const fs::path store = tmp.path() / "store";
  ASSERT_TRUE(save_obligation(staging_dir(store, safe_id("parked")), obligation(true, 0, 5)));
  ASSERT_TRUE(save_obligation(staging_dir(store, safe_id("soon")), obligation(false, 110, 5)));
  ASSERT_TRUE(save_obligation(staging_dir(store, safe_id("due")), obligation(false, 100, 5)));
  // A truncated record that cannot be parsed; its case expects it to be due, not withheld.
  put(staging_dir(store, safe_id("broken")) / "upload.json", "{");
  struct Case {
    std::string name;
    TickOrigin origin;
    bool due;
  } cases[] = {
      {"parked", TickOrigin::Foreground, true},    {"parked", TickOrigin::Background, true},
      {"parked", TickOrigin::Continuation, false}, {"soon", TickOrigin::Continuation, false},
      {"due", TickOrigin::Continuation, true},     {"broken", TickOrigin::Continuation, true},
      {"none", TickOrigin::Continuation, true},
  };
  for (const Case& c : cases) {
    // A fresh list per case, so its size shows only what this one call appended: nothing when due,
    // one entry when withheld.
    std::vector<WaitingTransfer> waiting;
    EXPECT_EQ(obligation_due(store, c.origin, 100, waiting, safe_id(c.name)), c.due) << c.name;
    ASSERT_EQ(waiting.size(), c.due ? 0u : 1u) << c.name;
    if (!c.due) {
      EXPECT_EQ(waiting[0].name, c.name);
      // Only the parked record is flagged parked; "soon" waits on its retry time alone.
      EXPECT_EQ(waiting[0].parked, c.name == "parked");
      EXPECT_TRUE(waiting[0].upload);
      EXPECT_EQ(waiting[0].last_fault->code, "timeout");
    }
  }

  std::vector<LocalTranscript> jobs = {{safe_id("parked"), "/p", {}, 1, 1},
                                       {safe_id("due"), "/d", {}, 1, 1},
                                       {safe_id("soon"), "/s", {}, 1, 1}};
  std::vector<WaitingTransfer> withheld;
  // In a foreground tick even "soon" stays, so nothing is removed or appended, and the withheld
  // list is still empty for the next call.
  withhold_undue_uploads(jobs, store, TickOrigin::Foreground, 100, withheld);
  EXPECT_EQ(jobs.size(), 3u);
  // A continuation tick removes the parked and not-yet-due jobs and appends them in the jobs' own
  // order, leaving only "due".
  withhold_undue_uploads(jobs, store, TickOrigin::Continuation, 100, withheld);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id.str(), "due");
  ASSERT_EQ(withheld.size(), 2u);
  EXPECT_EQ(withheld[0].name, "parked");
  EXPECT_EQ(withheld[1].name, "soon");
}

// All three checkpoints carry the tag g1:1:a; a retry time past 100 withholds a download in a
// continuation, and a parked one stays parked while the job's tag names the same snapshot.
TEST(TransferScans, DownloadDueTestsAndUnparking) {
  TempDir tmp(false);
  const fs::path mirror = tmp.path() / "mirror" / "c1";
  ASSERT_TRUE(save_checkpoint(staging_dir(mirror, safe_id("ahead")), checkpoint("g1:1:a", false, 110, 1, 1)));
  ASSERT_TRUE(save_checkpoint(staging_dir(mirror, safe_id("now")), checkpoint("g1:1:a", false, 100, 1, 1)));
  ASSERT_TRUE(save_checkpoint(staging_dir(mirror, safe_id("parked")), checkpoint("g1:1:a", true, 0, 1, 1)));
  std::vector<WaitingTransfer> waiting;
  EXPECT_FALSE(checkpoint_due(mirror, TickOrigin::Continuation, 100, waiting, job_tagged("ahead", "g1:1:a")));
  EXPECT_TRUE(checkpoint_due(mirror, TickOrigin::Continuation, 100, waiting, job_tagged("now", "g1:1:a")));
  EXPECT_TRUE(
      checkpoint_due(mirror, TickOrigin::Foreground, 100, waiting, job_tagged("parked", "\"g1:1:a\"")));
  // The stored tag written in weak form still counts as the same snapshot, so the parked entry is
  // withheld and appended.
  EXPECT_FALSE(
      checkpoint_due(mirror, TickOrigin::Continuation, 100, waiting, job_tagged("parked", "W/\"g1:1:a\"")));
  EXPECT_TRUE(checkpoint_due(mirror, TickOrigin::Continuation, 100, waiting, job_tagged("absent", "g1:1:a")));
  // Only the "ahead" call and the weak-tag "parked" call appended; the foreground call was due and
  // appended nothing.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].name, "ahead");
  EXPECT_EQ(waiting[0].next_retry_unix, 110);
  EXPECT_FALSE(waiting[0].upload);
  EXPECT_TRUE(waiting[1].parked);

  // A new snapshot unparks the download in any tick and keeps its last fault.
  waiting.clear();
  EXPECT_TRUE(checkpoint_due(mirror, TickOrigin::Continuation, 100, waiting, job_tagged("parked", "g2:9:b")));
  EXPECT_TRUE(waiting.empty());
  auto unparked = read_checkpoint(staging_dir(mirror, safe_id("parked")));
  ASSERT_TRUE(unparked);
  EXPECT_FALSE(unparked->parked);
  EXPECT_EQ(unparked->attempts, 0u);
  EXPECT_EQ(unparked->next_retry_unix, 0);
  EXPECT_EQ(unparked->last_fault->code, "range_invalid");
  // The stored tag is kept; unparking does not write the job's new tag back.
  EXPECT_EQ(unparked->layout_etag, "g1:1:a");
}

TEST(TransferScans, BacklogOfAStagingDirectory) {
  TempDir tmp(false);
  const fs::path dir = tmp.path() / "d";
  ASSERT_TRUE(save_checkpoint(staging_dir(dir, safe_id("down")), checkpoint("t", true, 900, 100, 150)));
  ASSERT_TRUE(save_obligation(staging_dir(dir, safe_id("up")), obligation(false, 700, 50)));
  put(staging_dir(dir, safe_id("bad")) / "upload.json", "{}");
  put(dir / ".staging" / "stray-file", "x");
  // Two records count, since the "{}" record and the plain file under .staging do not; one is
  // parked; the earliest start is the obligation's pinned 50 rather than the checkpoint's 100; the
  // retry time 700 comes from the unparked upload alone, as the parked download's 900 is left out.
  EXPECT_EQ(read_staged_transfer(dir, nullptr), (StagingBacklog{2, 1, 50, 700}));

  // A download without a start time counts from its last update; an entry
  // with both records counts twice; `only` skips other entries.
  ASSERT_TRUE(save_checkpoint(staging_dir(dir, safe_id("up")), checkpoint("t", false, 0, 0, 30)));
  // The new checkpoint on "up" has start 0, so its update time 30 becomes the earliest; its retry
  // of 0 leaves 700 in place.
  EXPECT_EQ(read_staged_transfer(dir, nullptr), (StagingBacklog{3, 1, 30, 700}));
  const std::set<std::string> only = {"down"};
  // Only "down" is read: start 100, and its parked retry of 900 gives the zero default.
  EXPECT_EQ(read_staged_transfer(dir, &only), (StagingBacklog{1, 1, 100, 0}));
  EXPECT_EQ(read_staged_transfer(tmp.path() / "missing", nullptr), StagingBacklog{});
}

// Permanence depends on the code within its class: no_such_upload under storage, a missing code
// under rpc and permission under local_io all stay retryable.
TEST(TransferScans, PermanentFaults) {
  struct Case {
    const char* cls;
    std::optional<std::string> code;
    bool permanent;
  } cases[] = {
      {"rpc", "client_too_old", true},      {"storage", "range_invalid", true},
      {"local_io", "integrity_size", true}, {"local_io", "integrity_sha", true},
      {"storage", "no_such_upload", false}, {"rpc", std::nullopt, false},
      {"local_io", "permission", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_permanent_fault(c.cls, c.code), c.permanent) << c.cls;
}

}  // namespace
}  // namespace korvel
