// Folding one workspace pass's outcomes into each channel's report, and
// the small rules of a publish job: the up-to-date test, the verified copy
// of the published prefix and the channels that link a session.
#include "sync/fold.hpp"

#include <gtest/gtest.h>

#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "sync/publish_helpers.hpp"
#include "sync/transcript_follower.hpp"
#include "util/digest.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

// The row belongs to user u1, its vendor session id is "v-" followed by the id, and a set
// unlinked_at marks a session that has left the channel.
LinkedSession fold_row(const std::string& id, std::optional<std::string> unlinked_at = std::nullopt) {
  return LinkedSession{safe_id(id),  "u1",         "claude-code",         "v-" + id,
                       std::nullopt, std::nullopt, std::move(unlinked_at)};
}

// Unless a case says otherwise, a result has no retry time and is fresh.
PassSessionResult result_in(std::vector<std::string> channels, PublishOutcome outcome, double retry = 0,
                            bool fresh = true) {
  return PassSessionResult{std::move(channels), std::move(outcome), retry, fresh};
}

// The receipt always reports a size of 1000 and the reclaim count 2; setting not_an_append to the
// inverse of delta turns a delta upload into an append.
PublishOutcome published_bytes(std::uint64_t bytes, bool delta) {
  PublishOutcome::Published published;
  published.receipt.bytes_sent = bytes;
  published.receipt.size = 1000;
  published.receipt.not_an_append = !delta;
  published.reclaim = ReclaimReport{{"sessions/x"}, 2, 0};
  return {std::move(published)};
}

// Each fold starts from an empty report, so the reports for different channels never share counts.
class FoldTest : public ::testing::Test {
 protected:
  ChannelSyncReport fold(const std::string& channel, const std::vector<LinkedSession>& rows) {
    ChannelSyncReport report;
    // The rows are passed by pointer, so the fold can tell which outcomes belong to this channel's
    // sessions.
    fold_channel_outcomes(report, outcomes, &rows, channel);
    return report;
  }

  TempDir home_;
  PassOutcomes outcomes;
};

TEST_F(FoldTest, ASessionPublishedForTwoChannelsCountsItsBytesOnceAndIsUploadedInBoth) {
  outcomes.results.emplace("s1", result_in({"c1", "c2"}, published_bytes(400, true)));
  const std::vector<LinkedSession> rows{fold_row("s1")};
  ChannelSyncReport first = fold("c1", rows), second = fold("c2", rows);
  EXPECT_EQ(first.uploaded, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(second.uploaded, (std::vector<std::string>{"s1"}));
  // Only c1, the first channel in the result's list, takes the transfer stats (size 1000, 400
  // bytes sent) and the reclaim count 2; c2 gets empty stats and 0, so a total summed over
  // channels counts the upload once.
  EXPECT_EQ(first.upload_transfer, (TransferStats{0, 1, 1000, 400}));
  EXPECT_EQ(second.upload_transfer, TransferStats{});
  EXPECT_EQ((std::pair{first.reclaimed, second.reclaimed}), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  // c3 is not among the result's channels, so nothing is folded into it.
  EXPECT_EQ(fold("c3", rows).uploaded, std::vector<std::string>{});
}

TEST_F(FoldTest, AFreshlyPublishedSessionOfTheChannelLeavesItsRow) {
  TranscriptScan scan;
  scan.facts.size_bytes = 4096;
  scan.facts.record_count = 12;
  scan.model = "claude-opus-4-6";
  scan.client_version = "2.1.30+build5";
  PublishOutcome published = published_bytes(400, false);
  std::get<PublishOutcome::Published>(published.value).scan = scan;
  outcomes.results.emplace("s1", result_in({"c1"}, published));
  // s2 has a result for c1 but no row in the folded rows, so the report leaves it out.
  outcomes.results.emplace("s2", result_in({"c1"}, published));  // not among the channel's rows

  const ChannelSyncReport report = fold("c1", {fold_row("s1")});
  ASSERT_EQ(report.sessions.size(), 1u);
  // The report uses the row's vendor session id, not the outcome's map key.
  EXPECT_EQ(report.sessions[0].session_id, "v-s1");
  EXPECT_EQ(report.sessions[0].facts, scan.facts);
  // The model string maps to its family, and the '+' in the client version becomes '-'.
  EXPECT_EQ(report.sessions[0].context, (ClientContext{ModelFamily::ClaudeOpus, "2.1.30-build5"}));
}

TEST_F(FoldTest, EachFailureKindLeavesItsOwnTrace) {
  const CommandError denied = CommandError::denied("no access");
  const CommandError network = CommandError::transfer(Fault{"reset", "network", "reset"});
  const CommandError integrity = CommandError::transfer(Fault{"cut", "local_io", "integrity_size"});
  // Traced through the table: a refusal for a session that is no longer fresh only retires it; a
  // live refusal blocks and records a fault; a network failure with a retry of 50 is neither
  // blocking nor blocked but sets the earliest retry; an integrity failure is blocked without
  // blocking; a deferral only leaves the session remaining.
  struct Case {
    const char* name;
    PassSessionResult result;
    std::vector<std::string> errors, retired;
    std::uint64_t blocking, faults, blocked, remaining;
    double earliest;
  } cases[] = {
      {"a refusal for a session that left",
       result_in({"c1"}, {PublishOutcome::Failed{denied, true}}, 0, false),
       {"retired s1: no longer an active destination for this session"},
       {"s1"},
       0,
       0,
       0,
       0,
       0},
      {"a refusal for a live session",
       result_in({"c1"}, {PublishOutcome::Failed{denied, true}}),
       {"upload s1: no access"},
       {},
       1,
       1,
       1,
       1,
       0},
      {"a recorded failure with its retry",
       result_in({"c1"}, {PublishOutcome::Failed{network}}, 50),
       {"upload s1: reset"},
       {},
       0,
       1,
       0,
       1,
       50},
      {"a permanent failure blocks",
       result_in({"c1"}, {PublishOutcome::Failed{integrity}}),
       {"upload s1: cut"},
       {},
       0,
       1,
       1,
       1,
       0},
      {"a deferral waits", result_in({"c1"}, {PublishOutcome::Deferred{"slots"}}), {}, {}, 0, 0, 0, 1, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The results are cleared for each case so that only this case's outcome is folded.
    outcomes.results.clear();
    outcomes.results.emplace("s1", c.result);
    ChannelSyncReport report = fold("c1", {fold_row("s1")});
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.retired, c.retired);
    EXPECT_EQ(report.blocking_failures, c.blocking);
    EXPECT_EQ(report.faults.size(), c.faults);
    // Every counted failure leaves both a channel fault and a session fault, so one count checks
    // both lists.
    EXPECT_EQ(report.session_faults.size(), c.faults);
    EXPECT_EQ(report.blocked_identities.size(), c.blocked);
    EXPECT_EQ(report.remaining.size(), c.remaining);
    EXPECT_EQ(report.remaining_count, c.remaining);
    EXPECT_EQ(report.earliest_retry_unix, c.earliest);
  }
}

TEST_F(FoldTest, ACurrentSessionNotPlacedInAChannelIsUnfinishedThereOnly) {
  PublishOutcome::UpToDate current;
  current.warnings.push_back(
      {"c2", "materialize", CommandError::transfer(Fault{"a.jsonl changed", "local_io", "integrity_sha"})});
  // The warning names c2 only, so c1 sees the session as current and c2 sees it as unfinished.
  outcomes.results.emplace("s1", result_in({"c1", "c2"}, {std::move(current)}));
  const std::vector<LinkedSession> rows{fold_row("s1")};
  const ChannelSyncReport holding = fold("c1", rows), lacking = fold("c2", rows);
  EXPECT_TRUE(holding.errors.empty() && holding.remaining.empty() && holding.uploaded.empty());
  EXPECT_EQ(lacking.errors, (std::vector<std::string>{"materialize s1: a.jsonl changed"}));
  // The error class comes from the fault inside the warning's transfer error.
  EXPECT_EQ(first_error_class(lacking), (ErrorClass{"local_io", "integrity_sha"}));
  EXPECT_EQ(lacking.remaining, (std::vector<RemainingSession>{{"s1", std::nullopt}}));
  EXPECT_EQ(lacking.session_faults.size(), 1u);
  EXPECT_TRUE(lacking.uploaded.empty());
}

TEST_F(FoldTest, WaitingWorkMissingTranscriptsAndAFailedPassReachOnlyTheirChannels) {
  // s1 is parked with a fault. s2 waits for backoff until 90. s3 would retry at 10 but has left
  // the channel, so the earliest retry is 90, not 10, and only two obligations are counted.
  outcomes.waiting = {WaitingTransfer{"s1", true, 0, FaultRecord{"local_io", "integrity_sha", "gone", 5}},
                      WaitingTransfer{"s2", false, 90, std::nullopt},
                      WaitingTransfer{"s3", false, 10, std::nullopt}};
  // The duplicate entry for s1 gives one missing id, and s3's entry is dropped because it left.
  outcomes.missing = {{"s1", "v-s1"}, {"s1", "v-s1"}, {"s3", "v-s3"}};
  // Sessions listed this pass become identity pairs of client string and vendor id.
  outcomes.sessions = {"s2"};
  outcomes.pass_failure =
      PassFailure{"the workspace pass ended abnormally", FaultRecord{"api", std::nullopt, "x", 1}};
  // The pass failure reaches only c1, so folding c2 below shows no error.
  outcomes.pass_channels = {"c1"};
  ChannelSyncReport report = fold("c1", {fold_row("s1"), fold_row("s2"), fold_row("s3", "left")});
  EXPECT_EQ(report.remaining, (std::vector<RemainingSession>{{"s1", "parked"}, {"s2", "backoff"}}));
  EXPECT_EQ(report.earliest_retry_unix, 90);
  EXPECT_EQ(report.waiting_obligations, 2u);
  EXPECT_EQ(report.obligation_faults.size(), 1u);
  EXPECT_EQ(report.missing_local, (std::vector<std::string>{"v-s1"}));
  EXPECT_EQ(report.listed_identities, (std::vector<SessionIdentityPair>{{"claude-code", "v-s2"}}));
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{"the workspace pass: the workspace pass ended abnormally"}));
  EXPECT_TRUE(fold("c2", {}).errors.empty());
}

TEST(PublishHelpers, TheUpToDateTestComparesSizeMtimeAndADigestOnlyWhenTheJobHasOne) {
  // The record has size 10, mtime 1.5 and digest d1.
  const UploadState record{10, 1.5, "tag", "d1", {}, 0};
  struct Case {
    std::uint64_t size;
    double mtime;
    std::optional<std::string> sha256;
    bool current;
  } cases[] = {{10, 1.5, std::nullopt, true},
               {10, 1.5, "d1", true},
               {10, 1.5, "d2", false},
               {11, 1.5, std::nullopt, false},
               {10, 1.5000001, std::nullopt, false},
               {10, std::nan(""), std::nullopt, false}};
  // The digest is checked only when the job carries one, the mtime must match exactly (1.5000001
  // fails), and NaN never matches.
  for (const Case& c : cases)
    EXPECT_EQ(upload_record_current(LocalTranscript{safe_id("s"), "p", c.sha256, c.size, c.mtime}, record),
              c.current)
        << c.size << " " << c.mtime;
}

TEST(PublishHelpers, OnlyThePublishedPrefixIsCopiedAndChecked) {
  TempDir dir;
  const fs::path source = dir.path() / "t.jsonl";
  const std::string published = "line one\nline two\n";
  struct Case {
    const char* name;
    std::string on_disk;
    std::optional<std::string> code;
  } cases[] = {
      {"a transcript that grew still verifies", published + "line three\n", std::nullopt},
      {"a transcript cut below the published size", published.substr(0, 5), "integrity_size"},
      {"a transcript rewritten in place", "LINE ONE\nline two\n", "integrity_sha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same source path is rewritten for each case, so each case reads only its own bytes.
    put(source, c.on_disk);
    TranscriptFollower follower("claude-code");
    // Only the published length is copied and checked against the published digest, so appended
    // bytes are ignored while a shorter or rewritten prefix fails.
    auto copy = read_materialize_snapshot(dir.path() / "stage", source, published.size(),
                                          sha256_hex(published), &follower);
    if (!c.code) {
      ASSERT_TRUE(copy) << copy.error().text();
      EXPECT_EQ(slurp(*copy), published);
      // The follower scanned exactly the copied bytes as they were written.
      EXPECT_EQ(follower.taken(), published.size());
      auto scanned = read_session_facts(*copy, "claude-code");
      ASSERT_TRUE(scanned);
      // The follower's facts must equal those from reading the copy afresh.
      EXPECT_EQ(follower.finish().facts, scanned->facts);
      continue;
    }
    ASSERT_FALSE(copy);
    EXPECT_TRUE(fault_is(copy.error(), "local_io", *c.code)) << copy.error().text();
    // A failed copy leaves no partial snapshot in the stage directory.
    EXPECT_FALSE(fs::exists(dir.path() / "stage" / "materialize.bin"));
  }
}

TEST(PublishHelpers, AChannelGetsItsOwnCopyOrTheLastTakesTheStoresCopy) {
  TempDir dir;
  const fs::path snapshot = dir.path() / "store" / "materialize.bin";
  const std::string bytes = "line one\nline two\n";
  struct Case {
    const char* channel;
    SnapshotHandOff how;
    bool source_stays;
  } cases[] = {{"c1", SnapshotHandOff::Copy, true}, {"c2", SnapshotHandOff::Move, false}};
  put(snapshot, bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const fs::path staging = dir.path() / c.channel;
    fs::create_directories(staging);
    // Both ways of handing off place the snapshot under the fixed name materialize.bin in the
    // staging directory.
    auto placed = copy_materialized_snapshot(snapshot, staging, c.how);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, staging / "materialize.bin");
    EXPECT_EQ(slurp(*placed), bytes);
    EXPECT_EQ(fs::exists(snapshot), c.source_stays);
  }
}

TEST(PublishHelpers, TheLinkingChannelsSkipOnesTheSessionLeft) {
  auto channel = [](const std::string& id, std::optional<std::string> unlinked) {
    SessionLink link{safe_id(id), id, safe_id("w1")};
    // Each channel has one row for s1; an unlinked value marks s1 as having left that channel.
    return PassChannel{link, {fold_row("s1", std::move(unlinked))}, std::nullopt, fs::path(id)};
  };
  const std::vector<PassChannel> channels{channel("c1", "left"), channel("c2", std::nullopt),
                                          channel("c3", std::nullopt)};
  std::size_t cursor = 0;
  std::vector<std::string> found;
  // The cursor moves forward with each call, so the loop visits each linking channel once and ends
  // when the call returns null.
  while (const PassChannel* next = next_linking_channel(channels, cursor, safe_id("s1")))
    found.push_back(next->link.channel_id.str());
  // c1 is skipped because s1 left it.
  EXPECT_EQ(found, (std::vector<std::string>{"c2", "c3"}));
}

}  // namespace
}  // namespace korvel
