// The staging workers against a scripted storage server: ranged reads,
// the 206/200 rules, resume after the checkpoint, cadence and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "backend/test_server.hpp"
#include "store/staging_support.hpp"
#include "support/md5_hex.hpp"
#include "support/temp_home.hpp"

namespace korvel::testing {
namespace {

class StagingWorkersTest : public ::testing::Test {
 protected:
  // server_ hands every request to answer(). storage_ points at server_.url(), and dir_ is the
  // staging directory of sess-1 under the temporary home, where download.bin and the checkpoint
  // live.
  StagingWorkersTest()
      : server_([this](const SeenRequest& r) { return answer(r); }),
        storage_{server_.url(), "anon", "token", *HttpClient::create(), new_service_state()},
        dir_(home_.path() / "mirror" / "ch-1" / ".staging" / "sess-1") {}

  // Serves the stored objects with ranges; `script` may answer first.
  Reply answer(const SeenRequest& r) {
    // A script that returns nullopt lets the request fall through to the stored objects, so a test
    // can intercept only the requests it cares about.
    if (script)
      if (auto reply = script(r)) return *reply;
    const std::string prefix = "/storage/v1/object/" + kBucket + "/";
    std::lock_guard lock(mu_);
    // The min keeps substr in range for targets shorter than the prefix. The lookup result is only
    // used once the prefix check below passes.
    auto it = objects_.find(r.target.substr(std::min(r.target.size(), prefix.size())));
    if (r.target.rfind(prefix, 0) != 0 || it == objects_.end())
      return Reply{404, {}, R"({"statusCode":"404","code":"NoSuchKey","message":"Object not found"})"};
    return ranged(it->second, r);
  }

  // A missing Range, or an If-Range that differs from the object's MD5 ETag, gets the whole object
  // as a 200. Otherwise only the open-ended form is served: "bytes=100-" on 1000 bytes gives a 206
  // with "bytes 100-999/1000" and the last 900 bytes.
  static Reply ranged(const std::string& data, const SeenRequest& r) {
    auto range = r.header("Range");
    std::string etag = "\"" + md5_hex(data) + "\"";
    if (!range || (r.header("If-Range") && *r.header("If-Range") != etag))
      return Reply{200, {{"ETag", etag}}, data};
    // substr(6) skips "bytes=", and stoull stops at the trailing '-'.
    std::uint64_t start = std::stoull(range->substr(6));
    return Reply{206,
                 {{"ETag", etag},
                  {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(data.size() - 1) +
                                        "/" + std::to_string(data.size())}},
                 data.substr(start)};
  }

  void serve(const Snapshot& snap) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < snap.segments.size(); ++i)
      objects_[segment_object_key(snap.segments[i].name)] = snap.data[i];
  }

  // The plan is rebuilt from the snapshot's job on every call.
  DownloadPlan plan_of(const Snapshot& snap) { return plan_download(kBucket, "ws-1", "ch-1", snap.job()); }

  StageOutcome download(const Snapshot& snap, const StageOptions& options) {
    return download_segments(storage_, kBucket, dir_, options, plan_of(snap), std::nullopt);
  }

  // Requests for one segment, in order.
  std::vector<SeenRequest> requests_for(const std::string& name) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server_.requests())
      if (r.target.ends_with("/" + name)) out.push_back(r);
    return out;
  }

  // A checkpoint of the plan in which the segment has `received` bytes on disk.
  void leave_partial(const Snapshot& snap, std::size_t index, std::uint64_t received) {
    // This mimics an interrupted run: a saved checkpoint says the segment holds `received` bytes,
    // and download.bin has the plan's full size, zero everywhere except those first bytes at the
    // segment's offset. Calling it again overwrites both.
    Checkpoint cp = checkpoint_for_plan(plan_of(snap), 1000.0);
    cp.segments[index].received = received;
    ASSERT_TRUE(save_checkpoint(dir_, cp));
    std::string file(cp.total_size, '\0');
    file.replace(cp.segments[index].offset, received, snap.data[index].substr(0, received));
    write_all(dir_ / "download.bin", file);
  }

  // script, home_, mu_ and objects_ are declared before server_, so everything answer() touches is
  // built before the server and destroyed after it. storage_ must follow server_ because it reads
  // server_.url().
  std::function<std::optional<Reply>(const SeenRequest&)> script;
  TempDir home_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  TestServer server_;
  StorageContext storage_;
  fs::path dir_;
};

// An outcome that did not fail yields a fixed placeholder, so the failure text can always be
// streamed into an assertion message.
const CommandError& failure_of(const StageOutcome& outcome) {
  static const CommandError none = CommandError::other("not failed");
  return outcome.failed() ? outcome.failed()->error : none;
}

TEST_F(StagingWorkersTest, StagesSegmentsInParallelAndVerifiesTheWhole) {
  Snapshot snap = make_snapshot("sess-1", 3, {300'000, 1'000'000, 5, 0});
  serve(snap);
  StageOutcome outcome = download(snap, quick_options(4));
  ASSERT_TRUE(outcome.staged()) << failure_of(outcome).text();
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
  EXPECT_EQ(outcome.staged()->transferred, snap.whole().size());
  EXPECT_FALSE(outcome.staged()->seeded);
  EXPECT_EQ(outcome.staged()->object.sha256, sha256_hex(snap.whole()));
  EXPECT_EQ(outcome.staged()->object.segments, snap.segments);
  EXPECT_EQ(outcome.staged()->object.generation, 3u);
  // The empty segment is asked for without a range.
  auto empty = requests_for(snap.segments[3].name);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(empty[0].header("Range"));
  auto cp = read_checkpoint(dir_);
  ASSERT_TRUE(cp);
  // After a clean run, every segment is marked verified and fully received in the checkpoint.
  for (const StagedSegment& s : cp->segments) EXPECT_TRUE(s.verified && s.received == s.size) << s.name;
}

TEST_F(StagingWorkersTest, ResumesAfterTheReceivedBytesAndRehashesThem) {
  Snapshot snap = make_snapshot("sess-1", 3, {6 * kMiB});
  serve(snap);
  // 5 MiB of the 6 MiB segment are already on disk, so only the last 1 MiB is asked for.
  leave_partial(snap, 0, 5 * kMiB);
  StageOutcome outcome = download(snap, quick_options(1));
  ASSERT_TRUE(outcome.staged()) << failure_of(outcome).text();
  auto seen = requests_for(snap.segments[0].name);
  ASSERT_EQ(seen.size(), 1u);
  // 5 * 1048576 = 5242880, the first byte not yet received.
  EXPECT_EQ(seen[0].header("Range"), "bytes=5242880-");
  // Bytes found on disk are not counted as transferred.
  EXPECT_EQ(outcome.staged()->transferred, 1 * kMiB);
  EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
}

TEST_F(StagingWorkersTest, ResumedBytesThatWereDamagedOnDiskFailTheSegmentHash) {
  Snapshot snap = make_snapshot("sess-1", 3, {2 * kMiB});
  serve(snap);
  leave_partial(snap, 0, kMiB);
  std::string file = read_all(dir_ / "download.bin");
  // This flips one bit inside the kept first MiB, a range the server is not asked for again.
  file[10] ^= 1;
  write_all(dir_ / "download.bin", file);
  StageOutcome outcome = download(snap, quick_options(1));
  const CommandError& e = failure_of(outcome);
  EXPECT_EQ(e.text(), "segment integrity mismatch for " + snap.segments[0].name);
  EXPECT_EQ(e.fault.code, "integrity_sha");
  // The failed segment's progress drops to 0, so the next run fetches it from the start.
  EXPECT_EQ(read_checkpoint(dir_)->segments[0].received, 0u);
}

// A 200 to a ranged read, and a 206 that restarts at 0, both rewrite the
// segment from its first byte.
TEST_F(StagingWorkersTest, WholeAnswersToRangedReadsRestartTheSegment) {
  Snapshot snap = make_snapshot("sess-1", 3, {3 * kMiB});
  serve(snap);
  for (int status : {200, 206}) {
    SCOPED_TRACE(status);
    // The setup is reset each round, so both statuses start with 2 MiB received.
    leave_partial(snap, 0, 2 * kMiB);
    script = [&](const SeenRequest&) -> std::optional<Reply> {
      std::vector<std::pair<std::string, std::string>> headers;
      // 3145728 is 3 * kMiB, so this 206 covers the whole segment from byte 0 instead of the
      // requested range.
      if (status == 206) headers.push_back({"Content-Range", "bytes 0-3145727/3145728"});
      return Reply{status, headers, snap.data[0]};
    };
    StageOutcome outcome = download(snap, quick_options(1));
    ASSERT_TRUE(outcome.staged()) << failure_of(outcome).text();
    // transferred counts the full 3 MiB rewritten, not only the missing 1 MiB.
    EXPECT_EQ(outcome.staged()->transferred, 3 * kMiB);
    EXPECT_EQ(read_all(outcome.staged()->path), snap.whole());
  }
}

TEST_F(StagingWorkersTest, MisplacedOrMisSizedAnswersFail) {
  Snapshot snap = make_snapshot("sess-1", 3, {1000});
  serve(snap);
  const std::string name = snap.segments[0].name;
  struct Case {
    Reply reply;
    std::string cls;
    std::optional<std::string> code;
    std::string text;
  };
  std::vector<Case> cases = {
      {{206, {{"Content-Range", "bytes 200-999/1000"}}, snap.data[0].substr(200)},
       "network",
       "malformed_body",
       "206 for " + name + " starts at 200, requested 100"},
      {{206, {}, snap.data[0].substr(100)},
       "network",
       "malformed_body",
       "206 without Content-Range for " + name},
      {{206, {{"Content-Range", "bytes 100-999/2000"}}, snap.data[0].substr(100)},
       "local_io",
       "integrity_size",
       name + " is 2000 bytes on the service, the layout says 1000"},
      {{200, {}, snap.data[0] + "extra"},
       "local_io",
       "integrity_size",
       name + " is 1005 bytes on the service, the layout says 1000"},
      // A body cut off after 900 of its 1000 bytes.
      {{200, {}, snap.data[0].substr(0, 900), true}, "network", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts with 100 bytes received, so the request is bytes=100-, the start the
    // messages compare against.
    leave_partial(snap, 0, 100);
    script = [&](const SeenRequest&) -> std::optional<Reply> { return c.reply; };
    StageOutcome outcome = download(snap, quick_options(1));
    const CommandError& e = failure_of(outcome);
    EXPECT_EQ(e.kind, ErrorKind::Transfer);
    EXPECT_EQ(e.fault.cls, c.cls);
    // An empty expected text marks the cut body. Its message comes from the network layer, so only
    // the prefix is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(e.fault.code, c.code);
      EXPECT_EQ(e.text(), c.text);
    } else {
      EXPECT_TRUE(e.text().starts_with("segment " + name + ": network error: ")) << e.text();
    }
  }
  // The cut body restarted at 0 and kept what it wrote.
  EXPECT_EQ(read_checkpoint(dir_)->segments[0].received, 900u);
}

TEST_F(StagingWorkersTest, AChangedValidatorFailsForARePlan) {
  Snapshot snap = make_snapshot("sess-1", 3, {1000});
  serve(snap);
  DownloadJob job = snap.job();
  // This pins a validator unlike the served MD5 ETag. It travels as If-Range, so ranged() answers
  // a whole 200 and the new ETag is reported.
  job.segment_validators = {{snap.segments[0].name, "0123"}};
  DownloadPlan plan = plan_download(kBucket, "ws-1", "ch-1", job);
  StageOutcome outcome = download_segments(storage_, kBucket, dir_, quick_options(), plan, std::nullopt);
  const CommandError& e = failure_of(outcome);
  EXPECT_EQ(e.text(), "validator of " + snap.segments[0].name + " changed (pinned 0123, now " +
                          md5_hex(snap.data[0]) + "); re-planning from the current layout");
  EXPECT_EQ(e.fault.cls, "storage");
  EXPECT_FALSE(e.fault.code);
  EXPECT_TRUE(is_replan_fault(e));
  auto seen = requests_for(snap.segments[0].name);
  ASSERT_EQ(seen.size(), 1u);
  // The range starts at 0 since nothing was received, yet If-Range is still sent.
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-");
  EXPECT_EQ(seen[0].header("If-Range"), "\"0123\"");
}

// 20 MiB with 8 MiB checkpoints: the stop check is asked at 8 and 16 MiB
// and once the segment is verified.
TEST_F(StagingWorkersTest, ChecksForAStopAtEachCheckpoint) {
  Snapshot snap = make_snapshot("sess-1", 3, {20 * kMiB});
  serve(snap);
  std::atomic<int> asked{0};
  StageOptions options = quick_options(1);
  options.stop_check = [&]() -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  StageOutcome outcome = download(snap, options);
  ASSERT_TRUE(outcome.staged()) << failure_of(outcome).text();
  // Two interior checkpoints plus one check after verification make 3 calls.
  EXPECT_EQ(asked.load(), 3);
}

TEST_F(StagingWorkersTest, AStopKeepsTheProgressAndALaterRunGoesOn) {
  Snapshot snap = make_snapshot("sess-1", 3, {kMiB, 3 * kMiB, kMiB});
  serve(snap);
  StageOptions options = quick_options(1);
  options.checkpoint_bytes = kMiB;
  int asked = 0;
  options.stop_check = [&]() -> std::optional<std::string> {
    // Only the fourth call returns a stop reason.
    return ++asked == 4 ? std::optional<std::string>("budget") : std::nullopt;
  };
  // Asked after 1 MiB and at the end of the first segment, then after
  // 1 and 2 MiB of the second.
  StageOutcome first = download(snap, options);
  ASSERT_TRUE(first.stopped()) << failure_of(first).text();
  EXPECT_EQ(first.stopped()->reason, "budget");
  auto cp = read_checkpoint(dir_);
  EXPECT_TRUE(cp->segments[0].verified);
  const std::uint64_t kept = cp->segments[1].received;
  // The stop comes at segment 1's 2 MiB checkpoint. What is kept may run past that by bytes
  // already written, but stays below the full 3 MiB.
  EXPECT_GE(kept, 2 * kMiB);
  EXPECT_LT(kept, 3 * kMiB);
  // This is segment 0's 1 MiB plus what segment 1 kept; segment 2 never started.
  EXPECT_EQ(first.stopped()->transferred, kMiB + kept);
  EXPECT_EQ(cp->segments[2].received, 0u);

  // With default options there is no stop check, so this run completes.
  StageOutcome second = download(snap, quick_options());
  ASSERT_TRUE(second.staged()) << failure_of(second).text();
  // The rest is (3 MiB - kept) of segment 1 plus 1 MiB of segment 2.
  EXPECT_EQ(second.staged()->transferred, 4 * kMiB - kept);
  // The verified first segment is not fetched again.
  EXPECT_EQ(requests_for(snap.segments[0].name).size(), 1u);
  EXPECT_EQ(requests_for(snap.segments[1].name).back().header("Range"),
            "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_all(second.staged()->path), snap.whole());
}

// Each worker ends at its own next checkpoint once the stop check answers;
// no further segment is started.
TEST_F(StagingWorkersTest, ADrainEndsEveryWorkerAtItsNextCheckpoint) {
  Snapshot snap = make_snapshot("sess-1", 3, {2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB});
  serve(snap);
  StageOptions options = quick_options(2);
  options.checkpoint_bytes = kMiB;
  // Every check asks to stop, so each worker ends at its first 1 MiB checkpoint.
  options.stop_check = [] { return std::optional<std::string>("drain"); };
  StageOutcome outcome = download(snap, options);
  ASSERT_TRUE(outcome.stopped()) << failure_of(outcome).text();
  EXPECT_EQ(outcome.stopped()->reason, "drain");
  // The first worker's stop may come before the second took its segment.
  EXPECT_EQ(requests_for(snap.segments[0].name).size(), 1u);
  EXPECT_LE(requests_for(snap.segments[1].name).size(), 1u);
  EXPECT_TRUE(requests_for(snap.segments[2].name).empty());
  EXPECT_TRUE(requests_for(snap.segments[3].name).empty());
  auto cp = read_checkpoint(dir_);
  // At least one checkpoint's worth is kept, but a 2 MiB segment stopped at 1 MiB is not verified.
  EXPECT_GE(cp->segments[0].received, kMiB);
  EXPECT_FALSE(cp->segments[0].verified);
}

TEST_F(StagingWorkersTest, AnEmptyJobStagesAnEmptyFileWithoutRequests) {
  // Nothing is served, so any request would fall to the 404 path; the test checks that none is
  // made.
  Snapshot snap = make_snapshot("sess-1", 1, {});
  StageOutcome outcome = download(snap, quick_options());
  ASSERT_TRUE(outcome.staged()) << failure_of(outcome).text();
  EXPECT_EQ(outcome.staged()->object.sha256, sha256_hex(""));
  EXPECT_EQ(fs::file_size(outcome.staged()->path), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

// The whole-file check is of the file under the staging name, the one that
// gets promoted, even when another file took that name during the run.
TEST_F(StagingWorkersTest, AFileSwappedInUnderTheStagingNameIsWhatGetsChecked) {
  Snapshot snap = make_snapshot("sess-1", 3, {1000, 2000});
  serve(snap);
  // When segment 1 is requested, download.bin is replaced by rename with 3000 bytes of 'x', the
  // total size of both segments. Returning nullopt still serves the real data.
  script = [&](const SeenRequest& r) -> std::optional<Reply> {
    if (r.target.ends_with("/" + snap.segments[1].name)) {
      write_all(dir_ / "swapped.bin", std::string(3000, 'x'));
      fs::rename(dir_ / "swapped.bin", dir_ / "download.bin");
    }
    return std::nullopt;
  };
  StageOutcome outcome = download(snap, quick_options(1));
  EXPECT_EQ(failure_of(outcome).text(), "assembled snapshot integrity mismatch for sess-1");
  // The failed whole-file check removes the file under the staging name.
  EXPECT_FALSE(fs::exists(dir_ / "download.bin"));
}

TEST_F(StagingWorkersTest, AWrongWholeFileIsRemoved) {
  Snapshot snap = make_snapshot("sess-1", 3, {1000, 2000});
  serve(snap);
  DownloadPlan plan = plan_of(snap);
  // Only the expected whole hash changes, so every segment still verifies and the failure comes
  // from the whole-file check.
  plan.total_sha256 = sha256_hex("something else");
  StageOutcome outcome = download_segments(storage_, kBucket, dir_, quick_options(), plan, std::nullopt);
  EXPECT_EQ(failure_of(outcome).text(), "assembled snapshot integrity mismatch for sess-1");
  EXPECT_EQ(failure_of(outcome).fault.code, "integrity_sha");
  EXPECT_FALSE(fs::exists(dir_ / "download.bin"));
  // Neither the staged file nor download.json remains after the failure.
  EXPECT_FALSE(fs::exists(dir_ / "download.json"));
}

}  // namespace
}  // namespace korvel::testing
