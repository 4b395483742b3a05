// The checkpoint rounds of a staging run: posts made before a round are
// recorded by that one write of download.json, a worker goes on while the
// writer records, and a failed round reaches every waiter and the run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "store/staging_rounds.hpp"
#include "store/staging_support.hpp"
#include "support/file_events.hpp"
#include "support/temp_home.hpp"

namespace korvel::testing {
namespace {

class StagingRoundsTest : public ::testing::Test {
 protected:
  StagingRoundsTest() : dir_(home_.path() / "staging"), staging_file_(dir_ / "download.bin") {
    Snapshot snap = make_snapshot("sess-1", 3, {kMiB, kMiB, kMiB});
    checkpoint_ = checkpoint_for_plan(plan_download(kBucket, "ws-1", "ch-1", snap.job()), 1000.0);
    fs::create_directories(dir_);
    write_all(staging_file_, std::string(3 * kMiB, 'x'));
    file_ = UniqueFd(::open(staging_file_.c_str(), O_RDWR | O_CLOEXEC));
  }

  TempDir home_;
  fs::path dir_;
  fs::path staging_file_;
  UniqueFd file_;
  std::mutex mutex_;
  Checkpoint checkpoint_;
};

// Three workers' checkpoints, posted while no round ran, take one flush and
// one write of download.json, not one each.
TEST_F(StagingRoundsTest, PostsMadeBeforeARoundAreRecordedByThatOneWrite) {
  FileEvents writes({dir_}, IN_MOVED_TO);
  ASSERT_TRUE(writes.watching());
  CheckpointRounds rounds(mutex_, checkpoint_);
  EXPECT_FALSE(rounds.start(dir_, staging_file_, RoundWriter::Waiters));
  const std::uint64_t first = rounds.post(0, {kMiB / 2, false});
  rounds.post(1, {kMiB, true});
  const std::uint64_t last = rounds.post(2, {100, false});
  ASSERT_TRUE(rounds.wait(file_.get(), last));
  EXPECT_EQ(writes.of(dir_ / "download.json"), 1);

  auto recorded = read_checkpoint(dir_);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->segments[0].received, kMiB / 2);
  EXPECT_FALSE(recorded->segments[0].verified);
  EXPECT_EQ(recorded->segments[1].received, kMiB);
  EXPECT_TRUE(recorded->segments[1].verified);
  EXPECT_EQ(recorded->segments[2].received, 100u);

  // A ticket a finished round covered is answered at once; a later post of
  // the same segment replaces the earlier.
  EXPECT_TRUE(rounds.wait(file_.get(), first));
  rounds.post(0, {kMiB - 1, false});
  rounds.post(0, {kMiB, false});
  ASSERT_TRUE(rounds.close(file_.get()));
  EXPECT_EQ(writes.of(dir_ / "download.json"), 2);
  EXPECT_EQ(read_checkpoint(dir_)->segments[0].received, kMiB);
}

TEST_F(StagingRoundsTest, TheWriterRecordsWhatWorkersPostedAndWentOnFrom) {
  CheckpointRounds rounds(mutex_, checkpoint_);
  ASSERT_TRUE(rounds.start(dir_, staging_file_));
  rounds.post(2, {kMiB, true});
  ASSERT_TRUE(rounds.close(-1));  // the writer's own descriptor flushes
  auto recorded = read_checkpoint(dir_);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->segments[2].verified);
}

TEST_F(StagingRoundsTest, AFailedRoundReachesEveryWaiterAndTheRun) {
  fs::create_directories(dir_ / "download.json");  // no record can take its place
  CheckpointRounds rounds(mutex_, checkpoint_);
  std::vector<std::string> told;
  rounds.on_failure = [&](const CommandError& e) { told.push_back(e.text()); };
  rounds.start(dir_, staging_file_, RoundWriter::Waiters);
  const std::uint64_t a = rounds.post(0, {kMiB, false});
  const std::uint64_t b = rounds.post(1, {kMiB, false});
  auto failed = rounds.wait(file_.get(), b);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(rounds.wait(file_.get(), a));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], failed.error().text());

  // A later round that succeeds does not hide the failure from the run.
  fs::remove(dir_ / "download.json");
  EXPECT_TRUE(rounds.record(file_.get(), 2, {5, false}));
  auto closed = rounds.close(file_.get());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), failed.error().text());
}

}  // namespace
}  // namespace korvel::testing
