// stage_snapshot against the backend stand-in: whole snapshots, resume
// after a reset, corrupted segments, local seeds, retained generations,
// the one re-plan, and promotion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/state_paths.hpp"
#include "store/staging_stand_in.hpp"
#include "store/staging_support.hpp"
#include "support/hang_limit.hpp"
#include "support/temp_home.hpp"

namespace korvel::testing {
namespace {

class StagingSnapshotTest : public ::testing::Test {
 protected:
  // Started once per suite and reset per test, through reset_with_member in the constructor, so
  // objects, faults and logged requests from one test never reach the next.
  static void SetUpTestSuite() { backend_ = std::make_unique<FakeBackendProcess>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  StagingSnapshotTest() {
    storage_.emplace(storage_for(*backend_, reset_with_member(*backend_)));
    // The directory stage_snapshot uses for session sess-1 of channel ch-1; tests read
    // download.json and download.bin from it, and removing it makes the next stage start from
    // nothing.
    dir_ = home_.path() / "mirror" / "ch-1" / ".staging" / "sess-1";
  }

  // Stores each segment's bytes under its object key in kBucket; data[i] must stay paired with
  // segments[i], so a snapshot resized to a prefix publishes only that prefix.
  void publish(const Snapshot& snap) const {
    for (std::size_t i = 0; i < snap.segments.size(); ++i)
      put_object(*backend_, kBucket, segment_object_key(snap.segments[i].name), snap.data[i]);
  }

  // Every call resumes from whatever an earlier call left in dir_, so two stage calls in a row
  // model a run followed by a restart.
  StageOutcome stage(const DownloadJob& job, const std::optional<MirrorCopy>& copy = std::nullopt,
                     const StageOptions& options = quick_options()) {
    return stage_snapshot(*storage_, kBucket, "ws-1", "ch-1", job, dir_, copy, options);
  }

  // The Range header of each storage read of the segment, "" for none.
  std::vector<std::string> ranges_of(const std::string& name) const {
    std::vector<std::string> out;
    // requests_to matches by containment, so this collects every read of the segment since the
    // reset, across all stage calls, in the order they were logged.
    for (const Json& r : requests_to(*backend_, "/storage/v1/object/" + kBucket + "/sessions/" + name))
      out.push_back(r["headers"].value("range", ""));
    return out;
  }

  // Counts all logged object reads for any segment, so 0 proves nothing was fetched.
  std::size_t storage_reads() const { return requests_to(*backend_, "/storage/v1/object/").size(); }

  // A mirror copy of the snapshot, written to a file of its own.
  MirrorCopy copy_of(const Snapshot& snap, const std::string& file_name) const {
    // The copy records the snapshot's layout tag, whole hash, size, segments and generation beside
    // its file, so a copy of a truncated Snapshot describes and holds only that prefix.
    fs::create_directories(home_.path() / "copies");
    fs::path path = home_.path() / "copies" / file_name;
    write_all(path, snap.whole());
    DownloadJob job = snap.job();
    return MirrorCopy{job.layout_tag, job.total_sha256, job.total_size, snap.segments, snap.generation, path};
  }

  static std::unique_ptr<FakeBackendProcess> backend_;
  TempDir home_;
  std::optional<StorageContext> storage_;
  fs::path dir_;
};

std::unique_ptr<FakeBackendProcess> StagingSnapshotTest::backend_;

// Failure is checked before stop and stop before success; the text only feeds assertion messages.
std::string text_of(const StageOutcome& outcome) {
  if (outcome.failed()) return outcome.failed()->error.text();
  if (outcome.stopped()) return "stopped: " + outcome.stopped()->reason;
  return "staged";
}

TEST_F(StagingSnapshotTest, ThreeSegmentsStageVerifyAndPromote) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB + 7, 2 * kMiB, 12345});
  publish(snap);
  StageOutcome outcome = stage(snap.job());
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  // The staged object takes the job's layout tag as its etag and the whole file's length as its
  // size.
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
  EXPECT_EQ(outcome.staged()->object.etag, snap.job().layout_tag);
  EXPECT_EQ(outcome.staged()->object.size, snap.whole().size());

  fs::path mirror = home_.path() / "mirror" / "ch-1";
  write_all(mirror / "old.jsonl", "old");
  // Promotion moves the staged file to new.jsonl and removes old.jsonl, so neither the old name
  // nor the staged path remains.
  ASSERT_TRUE(promote_staged_file(outcome.staged()->path, mirror, "new.jsonl", "old.jsonl"));
  EXPECT_EQ(read_all(mirror / "new.jsonl"), snap.whole());
  EXPECT_FALSE(fs::exists(mirror / "old.jsonl"));
  EXPECT_FALSE(fs::exists(outcome.staged()->path));
}

TEST_F(StagingSnapshotTest, AResetAfterFiveMiBResumesWithARange) {
  Snapshot snap = make_snapshot("sess-1", 2, {12 * kMiB});
  publish(snap);
  const std::string name = snap.segments[0].name;
  // The reset waits until the client has taken the 5 MiB, however long that
  // takes on a loaded machine.
  add_fault(*backend_, {{"method", "GET"},
                        {"path", name},
                        {"reset", "response"},
                        {"after_bytes", 5 * kMiB},
                        {"drain_s", kHangLimit.count()}});
  // The reset arrives after 5 MiB of a 12 MiB segment; the run fails as a network fault named
  // after the segment and records 5 MiB received.
  StageOutcome first = stage(snap.job());
  ASSERT_TRUE(first.failed()) << text_of(first);
  EXPECT_EQ(first.failed()->error.fault.cls, "network");
  EXPECT_TRUE(first.failed()->error.text().starts_with("segment " + name + ": ")) << text_of(first);
  EXPECT_EQ(read_checkpoint(dir_)->segments[0].received, 5 * kMiB);

  StageOutcome second = stage(snap.job());
  ASSERT_TRUE(second.staged()) << text_of(second);
  // Exactly two reads are logged: the failed run's unranged one and the resumed one from byte 5 *
  // 1048576 = 5242880, so only 12 - 5 = 7 MiB are transferred.
  EXPECT_EQ(ranges_of(name), (std::vector<std::string>{"", "bytes=5242880-"}));
  EXPECT_EQ(second.staged()->transferred, 7 * kMiB);
  EXPECT_EQ(read_all(second.staged()->path), snap.whole());
}

// After a reset at 1 MiB, the store's 200 to the ranged read restarts the
// segment, and a 206 from another offset fails.
TEST_F(StagingSnapshotTest, WholeAndMisplacedAnswersToARangedRead) {
  Snapshot snap = make_snapshot("sess-1", 2, {2 * kMiB});
  // Every byte is mapped to a lowercase letter and the segment hash recomputed, so the body given
  // to the faults below is plain text that still matches the layout.
  for (char& c : snap.data[0]) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  snap.segments[0].sha256 = sha256_hex(snap.data[0]);
  publish(snap);
  const std::string name = snap.segments[0].name;
  const std::string size = std::to_string(2 * kMiB);
  // Each round starts with no staging directory, and the reset after 1 MiB leaves a checkpoint of
  // exactly 1048576 bytes, so the next stage asks bytes=1048576-.
  auto interrupt = [&] {
    fs::remove_all(dir_);
    add_fault(*backend_, {{"method", "GET"},
                          {"path", name},
                          {"reset", "response"},
                          {"after_bytes", kMiB},
                          {"drain_s", kHangLimit.count()}});
    ASSERT_TRUE(stage(snap.job()).failed());
    ASSERT_EQ(read_checkpoint(dir_)->segments[0].received, kMiB);
  };

  interrupt();
  // The store ignores the range and sends all 2 MiB with a 200; staging takes it from the
  // segment's start, so the whole 2 MiB count as transferred.
  add_fault(*backend_, {{"method", "GET"}, {"path", name}, {"status", 200}, {"body", snap.data[0]}});
  StageOutcome whole = stage(snap.job());
  ASSERT_TRUE(whole.staged()) << text_of(whole);
  EXPECT_EQ(whole.staged()->transferred, 2 * kMiB);
  EXPECT_EQ(ranges_of(name).back(), "bytes=1048576-");
  EXPECT_EQ(read_all(whole.staged()->path), snap.whole());

  interrupt();
  // A 206 whose Content-Range starts at 5 instead of 1048576 is refused as malformed_body, and the
  // checkpoint keeps its 1 MiB instead of losing it.
  add_fault(*backend_,
            {{"method", "GET"},
             {"path", name},
             {"status", 206},
             {"headers", {{"Content-Range", "bytes 5-" + std::to_string(2 * kMiB - 1) + "/" + size}}},
             {"body", snap.data[0].substr(5)}});
  StageOutcome misplaced = stage(snap.job());
  ASSERT_TRUE(misplaced.failed()) << text_of(misplaced);
  EXPECT_EQ(misplaced.failed()->error.text(), "206 for " + name + " starts at 5, requested 1048576");
  EXPECT_EQ(misplaced.failed()->error.fault.code, "malformed_body");
  EXPECT_EQ(read_checkpoint(dir_)->segments[0].received, kMiB);
}

TEST_F(StagingSnapshotTest, ACorruptedSegmentFailsAndStartsOverNextTime) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, kMiB, kMiB});
  publish(snap);
  const std::string name = snap.segments[1].name;
  // With count 0 this segment is still corrupted when the re-plan reads it again, unlike the
  // single fault in the next test, so the run fails after re-planning.
  add_fault(*backend_, {{"method", "GET"}, {"path", name}, {"corrupt", 1000}, {"count", 0}});
  StageOutcome outcome = stage(snap.job());
  ASSERT_TRUE(outcome.failed()) << text_of(outcome);
  const CommandError& e = outcome.failed()->error;
  EXPECT_EQ(e.text(), "after re-planning from the current view: segment integrity mismatch for " + name);
  EXPECT_EQ(e.fault.cls, "local_io");
  EXPECT_EQ(e.fault.code, "integrity_sha");
  auto cp = read_checkpoint(dir_);
  ASSERT_TRUE(cp);
  // The failed segment is reset to nothing received and not verified, while the two good segments
  // stay verified, and nothing is promoted into the mirror.
  EXPECT_EQ(cp->segments[1].received, 0u);
  EXPECT_FALSE(cp->segments[1].verified);
  EXPECT_TRUE(cp->segments[0].verified && cp->segments[2].verified);
  EXPECT_FALSE(fs::exists(home_.path() / "mirror" / "ch-1" / "sess-1.jsonl"));

  // Once the store answers right again, only that segment is fetched anew.
  clear_faults(*backend_);
  StageOutcome again = stage(snap.job());
  ASSERT_TRUE(again.staged()) << text_of(again);
  // Only the failed 1 MiB segment is fetched again, unranged because its progress was dropped.
  EXPECT_EQ(again.staged()->transferred, kMiB);
  EXPECT_EQ(ranges_of(name).back(), "");
}

TEST_F(StagingSnapshotTest, OneCorruptAnswerIsMendedByTheRePlan) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, kMiB});
  publish(snap);
  // A single corrupted answer is used up by the first attempt, and the re-planned attempt reads
  // the segment cleanly.
  add_fault(*backend_, {{"method", "GET"}, {"path", snap.segments[0].name}, {"corrupt", 5}});
  StageOutcome outcome = stage(snap.job());
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
}

TEST_F(StagingSnapshotTest, AMissingSegmentTwiceFailsAfterTheRePlan) {
  Snapshot snap = make_snapshot("sess-1", 2, {1000, 1000});
  publish(snap);
  // This segment's object was never published, so both the first attempt and the re-plan get
  // not_found from storage.
  Snapshot other = make_snapshot("sess-1", 3, {1000});  // never stored
  DownloadJob job = snap.job();
  job.segments[1] = other.segments[0];
  StageOutcome outcome = stage(job);
  ASSERT_TRUE(outcome.failed()) << text_of(outcome);
  const CommandError& e = outcome.failed()->error;
  EXPECT_TRUE(e.text().starts_with("after re-planning from the current view: segment ")) << e.text();
  EXPECT_EQ(e.fault.cls, "storage");
  EXPECT_EQ(e.fault.code, "not_found");
}

TEST_F(StagingSnapshotTest, AWrongAssembledFileTwiceLeavesNothingBehind) {
  Snapshot snap = make_snapshot("sess-1", 2, {1000, 2000});
  publish(snap);
  DownloadJob job = snap.job();
  // Every segment passes its own check but the assembled file cannot match this hash; both
  // attempts fail, and both the data file and its record are removed.
  job.total_sha256 = sha256_hex("another snapshot");
  StageOutcome outcome = stage(job);
  ASSERT_TRUE(outcome.failed()) << text_of(outcome);
  EXPECT_EQ(outcome.failed()->error.text(),
            "after re-planning from the current view: assembled snapshot integrity mismatch for sess-1");
  EXPECT_FALSE(fs::exists(dir_ / "download.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "download.json"));
  // Two segments read in each of two attempts give four reads.
  EXPECT_EQ(storage_reads(), 4u);
}

// What a caller asks to follow the staged bytes gets exactly the file's
// bytes in order, from a seeded prefix through a re-planned attempt, and
// learns when it did not (a whole local copy is not followed).
TEST_F(StagingSnapshotTest, AFollowerTakesTheStagedBytesInOrder) {
  // restart empties the collected bytes and counts the starts, so only the last attempt's bytes
  // remain.
  struct Collect : StagedBytesSink {
    void restart() override {
      bytes.clear();
      ++starts;
    }
    void take(std::string_view b) override { bytes.append(b); }
    std::string bytes;
    int starts = 0;
  };
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, 3 * kMiB + 5, 2000});
  publish(snap);
  Snapshot prefix = snap;
  prefix.segments.resize(1);
  prefix.data.resize(1);
  add_fault(*backend_, {{"method", "GET"}, {"path", snap.segments[2].name}, {"corrupt", 5}});
  Collect sink;
  StageOptions options = quick_options();
  options.follower = &sink;
  // The first segment is seeded from the prefix copy, and the third is corrupted once; the
  // follower still ends with the whole file, restarted once for the re-plan.
  StageOutcome outcome = stage(snap.job(), copy_of(prefix, "prefix.jsonl"), options);
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_TRUE(outcome.staged()->followed);
  EXPECT_EQ(sink.starts, 2);  // the corrupt answer cost one attempt
  EXPECT_EQ(sink.bytes, snap.whole());

  fs::remove_all(dir_);
  // With a whole matching copy nothing is downloaded, and the outcome reports that the follower
  // was not fed.
  outcome = stage(snap.job(), copy_of(snap, "copy.jsonl"), options);
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_FALSE(outcome.staged()->followed);
}

TEST_F(StagingSnapshotTest, AWholeLocalCopyReplacesTheDownload) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, 3000});
  publish(snap);
  StageOutcome outcome = stage(snap.job(), copy_of(snap, "copy.jsonl"));
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  // A copy matching the whole job is staged without any read and leaves no download.json.
  EXPECT_EQ(outcome.staged()->transferred, 0u);
  EXPECT_TRUE(outcome.staged()->seeded);
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
  EXPECT_FALSE(fs::exists(dir_ / "download.json"));
  EXPECT_EQ(storage_reads(), 0u);
}

TEST_F(StagingSnapshotTest, ACopyOfTheFirstThreeSegmentsSeedsThem) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, 2000, kMiB, 3000, kMiB});
  publish(snap);
  Snapshot prefix = snap;
  prefix.segments.resize(3);
  prefix.data.resize(3);
  MirrorCopy copy = copy_of(prefix, "prefix.jsonl");
  StageOutcome outcome = stage(snap.job(), copy);
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_TRUE(outcome.staged()->seeded);
  // The first three segments come from the copy; only the fourth and fifth, 3000 bytes and 1 MiB,
  // are fetched, one read each.
  EXPECT_EQ(outcome.staged()->transferred, 3000 + kMiB);
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(ranges_of(snap.segments[i].name).size(), i < 3 ? 0u : 1u) << i;

  // A copy whose file changed since it was recorded seeds nothing.
  write_all(copy.path, "changed");
  fs::remove_all(dir_);
  StageOutcome unseeded = stage(snap.job(), copy);
  ASSERT_TRUE(unseeded.staged()) << text_of(unseeded);
  EXPECT_FALSE(unseeded.staged()->seeded);
  EXPECT_EQ(unseeded.staged()->transferred, snap.whole().size());
}

// A checkpoint of generation 7 is completed while the job names
// generation 8, as long as the store still keeps generation 7.
TEST_F(StagingSnapshotTest, APartlyStagedRetainedGenerationIsCompleted) {
  Snapshot g7 = make_snapshot("sess-1", 7, {kMiB, kMiB}, 7);
  Snapshot g8 = make_snapshot("sess-1", 8, {kMiB, kMiB, kMiB}, 8);
  publish(g7);
  publish(g8);
  StageOptions stop_early = quick_options(1);
  // The stop check always asks to stop, so this run ends stopped and leaves a partial checkpoint
  // of generation 7.
  stop_early.stop_check = [] { return std::optional<std::string>("drain"); };
  ASSERT_TRUE(stage(g7.job(), std::nullopt, stop_early).stopped());

  DownloadJob job = g8.job();
  // The job names generation 8 but lists generation 7's layout as retained, so the partial
  // checkpoint matches it and is finished.
  job.retained.push_back({7, g7.segments, 2 * kMiB, sha256_hex(g7.whole()), 0});
  StageOutcome outcome = stage(job);
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_EQ(outcome.staged()->object.generation, 7u);
  EXPECT_EQ(outcome.staged()->object.etag, g7.job().layout_tag);
  EXPECT_EQ(read_all(outcome.staged()->path), g7.whole());
  // The stopped run had already staged one of generation 7's two segments, so only 1 MiB remains
  // to fetch.
  EXPECT_EQ(outcome.staged()->transferred, kMiB);

  // Without the retained layout the progress is dropped; attempts and
  // the start time stay.
  fs::remove_all(dir_);
  ASSERT_TRUE(stage(g7.job(), std::nullopt, stop_early).stopped());
  Checkpoint cp = *read_checkpoint(dir_);
  // Attempts and start time are changed by hand so the test can see they outlive the dropped
  // progress.
  cp.attempts = 2;
  cp.begun_unix = 1234.5;
  ASSERT_TRUE(save_checkpoint(dir_, cp));
  StageOutcome fresh = stage(g8.job());
  ASSERT_TRUE(fresh.staged()) << text_of(fresh);
  EXPECT_EQ(fresh.staged()->object.generation, 8u);
  // None of the generation 7 progress applies to generation 8, so all three segments are fetched.
  EXPECT_EQ(fresh.staged()->transferred, 3 * kMiB);
  Checkpoint after = *read_checkpoint(dir_);
  EXPECT_EQ(after.attempts, 2u);
  EXPECT_EQ(after.begun_unix, 1234.5);
}

TEST_F(StagingSnapshotTest, ACheckpointWithoutItsDataFileStartsOver) {
  Snapshot snap = make_snapshot("sess-1", 2, {kMiB, kMiB});
  publish(snap);
  StageOptions stop_early = quick_options(1);
  stop_early.stop_check = [] { return std::optional<std::string>("budget"); };
  ASSERT_TRUE(stage(snap.job(), std::nullopt, stop_early).stopped());
  // Without the data file the checkpoint's progress cannot be used, so both segments are fetched
  // again.
  fs::remove(dir_ / "download.bin");
  StageOutcome outcome = stage(snap.job());
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_EQ(outcome.staged()->transferred, 2 * kMiB);
}

// A job's session id is checked where the view row is read: a job cannot
// hold any other.
static_assert(!std::is_assignable_v<SafeId&, std::string>);
// A job cannot be built without its fields, so its session id always comes from where it is
// checked.
static_assert(!std::is_default_constructible_v<DownloadJob>);

TEST_F(StagingSnapshotTest, ServerNamesThatAreNotSafeAreRefusedBeforeAnyPath) {
  Snapshot snap = make_snapshot("sess-1", 2, {10});
  // An empty name, one with a parent step and one with a separator each fail before any directory
  // is made or any read is sent.
  for (const std::string& bad : {std::string(""), std::string("../up"), std::string("a/b")}) {
    DownloadJob job = snap.job();
    job.segments[0].name = bad;
    EXPECT_TRUE(stage(job).failed()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(storage_reads(), 0u);
}

// A layout the store never commits is refused before anything is fetched,
// and an older run's record of one is not resumed.
TEST_F(StagingSnapshotTest, ALayoutThatDoesNotAddUpIsRefusedAndNeverResumed) {
  Snapshot snap = make_snapshot("sess-1", 2, {1000, 2000});
  publish(snap);
  const std::string first = snap.segments[0].name;
  DownloadJob twice = snap.job();
  twice.segments.push_back(twice.segments[0]);
  twice.total_size += 1000;
  DownloadJob short_of = snap.job();
  short_of.segments.pop_back();
  // A segment listed twice and segments short of the total each fail with their own text, before
  // any directory or read.
  for (const auto& [job, text] : std::vector<std::pair<DownloadJob, std::string>>{
           {twice, "invalid layout for sess-1: segment '" + first + "' is listed twice"},
           {short_of, "invalid layout for sess-1: its segments do not add up to its 3000 bytes"}}) {
    StageOutcome outcome = stage(job);
    ASSERT_TRUE(outcome.failed()) << text_of(outcome);
    EXPECT_EQ(outcome.failed()->error.text(), text);
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(storage_reads(), 0u);

  // A checkpoint recorded for the invalid layout is ignored, so the valid job fetches both
  // segments, 3000 bytes in two reads.
  ASSERT_TRUE(save_checkpoint(dir_, checkpoint_for_plan(plan_download(kBucket, "ws-1", "ch-1", twice), 1.0)));
  write_all(dir_ / "download.bin", "");
  StageOutcome outcome = stage(snap.job());
  ASSERT_TRUE(outcome.staged()) << text_of(outcome);
  EXPECT_EQ(outcome.staged()->transferred, 3000u);
  EXPECT_EQ(storage_reads(), 2u);
}

TEST(DownloadStagingDir, TakesOnlyACheckedSessionId) {
  // staging_dir cannot be called with a plain string, only with a SafeId.
  static_assert(!std::is_invocable_v<decltype(&staging_dir), const fs::path&, std::string_view>);
  EXPECT_EQ(staging_dir("/m/ch", SafeId::parse("0d6c7f0e-9a4b-4c1e-8f7a-2b3c4d5e6f70").value()),
            fs::path("/m/ch/.staging/0d6c7f0e-9a4b-4c1e-8f7a-2b3c4d5e6f70"));
  // Each of these is refused as a Usage error whose text quotes the rejected id.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b"}) {
    auto id = SafeId::check("session id", bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().kind, ErrorKind::Usage);
    EXPECT_EQ(id.error().text(), "invalid session id '" + std::string(bad) + "'");
  }
}

TEST(PromoteStagedFile, RemovesOnlyAnotherSupersededName) {
  TempDir tmp(false);
  const fs::path dir = tmp.path();
  write_all(dir / "staged", "new");
  write_all(dir / "same.jsonl", "old");
  // When the new and superseded names are the same, the promoted file is kept, not removed.
  ASSERT_TRUE(promote_staged_file(dir / "staged", dir, "same.jsonl", "same.jsonl"));
  EXPECT_EQ(read_all(dir / "same.jsonl"), "new");

  write_all(dir / "staged", "newer");
  write_all(dir / "outside", "keep");
  // A new name leaving the mirror directory is refused, and a superseded name outside it is left
  // in place.
  EXPECT_FALSE(promote_staged_file(dir / "staged", dir / "sub", "../escape", std::nullopt));
  ASSERT_TRUE(promote_staged_file(dir / "staged", dir, "other.jsonl", "../outside"));
  EXPECT_TRUE(fs::exists(dir / "outside"));
  EXPECT_TRUE(fs::exists(dir / "same.jsonl"));

  auto missing = promote_staged_file(dir / "gone", dir, "x.jsonl", std::nullopt);
  ASSERT_FALSE(missing);
  // A missing staged file fails with the operating system's error 2 in its text.
  EXPECT_TRUE(missing.error().text().find("os error 2") != std::string::npos);
}

TEST(FileSha256, HashesInSteps) {
  TempDir tmp(false);
  // A length of 3 MiB plus 5 leaves a partial step at the end.
  std::string bytes = generated_bytes(3 * kMiB + 5, 9);
  write_all(tmp.path() / "f", bytes);
  auto hashed = file_sha256(tmp.path() / "f");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->first, bytes.size());
  EXPECT_EQ(hashed->second, sha256_hex(bytes));
  write_all(tmp.path() / "empty", "");
  // An empty file gives length 0 and the hash of no bytes; a missing path and a directory both
  // fail.
  EXPECT_EQ(file_sha256(tmp.path() / "empty").value(), std::pair(std::uint64_t{0}, sha256_hex("")));
  EXPECT_FALSE(file_sha256(tmp.path() / "missing"));
  EXPECT_FALSE(file_sha256(tmp.path()));
}

}  // namespace
}  // namespace korvel::testing
