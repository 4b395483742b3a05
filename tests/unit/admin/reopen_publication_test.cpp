/*
 * Tests reopen_publication, which scans the trigger-state records in the hook sync directory. It
 * resets those that are blocked or stalled and returns how many it reset, so a second pass finds
 * nothing.
 */
#include "admin/reopen_publication.hpp"

#include <gtest/gtest.h>

#include "session/trigger_state.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(ReopenPublication, BlockedAndStalledRecordsOnly) {
  struct Case {
    std::string session, record;
    bool reopened;
    std::string outcome_after;
    std::uint32_t retry_after, reconcile_after;
    bool marker_after;
  } cases[] = {
      {"blocked", R"({"last_outcome":"blocked","pending_unix":5,"retry_count":2,"reconcile_attempts":1})",
       true, "unblocked", 0, 0, true},
      {"blocked-idle", R"({"last_outcome":"blocked"})", true, "unblocked", 0, 0, false},
      {"stalled", R"({"last_outcome":"error","pending_unix":5,"retry_count":1,"reconcile_attempts":3})", true,
       "error", 1, 0, true},
      {"stalled-retries",
       R"({"last_outcome":"busy","pending_unix":5,"retry_count":4,"reconcile_attempts":3})", true, "busy", 4,
       0, false},
      {"stalled-unowed", R"({"last_outcome":"synced","reconcile_attempts":3})", false, "synced", 0, 3, false},
      {"parked-retries", R"({"last_outcome":"busy","pending_unix":5,"retry_count":4})", false, "busy", 4, 0,
       false},
      {"fine", R"({"last_outcome":"synced","pending_unix":5})", false, "synced", 0, 0, true},
  };
  testing::TempDir tmp;
  fs::path dir = hook_sync_dir();
  std::size_t expected = 0;
  // A blocked record becomes "unblocked" with both counters zeroed. A stalled record, with three
  // reconcile attempts and a pending time, keeps its outcome and retry_count but has its reconcile
  // attempts zeroed. Three attempts without a pending time, or retries alone, are not reopened.
  for (const auto& c : cases) {
    // Named <client>-<session>.json so that read_trigger_state finds the record for client codex
    // and the given session.
    testing::put(dir / ("codex-" + c.session + ".json"), c.record);
    expected += c.reopened;
  }
  EXPECT_EQ(reopen_publication(dir), expected);
  for (const auto& c : cases) {
    TriggerState s = read_trigger_state(dir, testing::safe_id("codex"), testing::safe_id(c.session))
                         .value_or(TriggerState{});
    EXPECT_EQ(s.last_outcome, c.outcome_after) << c.session;
    EXPECT_EQ(s.retry_count, c.retry_after) << c.session;
    EXPECT_EQ(s.reconcile_attempts, c.reconcile_after) << c.session;
    // Only an unblocked record gets a current timestamp, which is larger than 1e9 seconds.
    EXPECT_EQ(s.outcome_unix > 1e9, c.outcome_after == "unblocked") << c.session;
    EXPECT_EQ(fs::exists(pending_marker_path(dir, testing::safe_id("codex"), testing::safe_id(c.session))),
              c.marker_after)
        << c.session;
  }
  EXPECT_EQ(reopen_publication(dir), 0u) << "nothing left to reopen";
}

TEST(ReopenPublication, NothingDuringAReset) {
  testing::TempDir tmp;
  fs::path dir = hook_sync_dir();
  const std::string blocked = R"({"last_outcome":"blocked","pending_unix":5})";
  testing::put(dir / "claude-code-s1.json", blocked);
  // While lifecycle/reset.json exists under the home, nothing is reopened, and even a blocked
  // record's bytes stay unchanged.
  testing::put(tmp.home() / "lifecycle" / "reset.json", "{}");
  EXPECT_EQ(reopen_publication(dir), 0u);
  EXPECT_EQ(testing::slurp(dir / "claude-code-s1.json"), blocked);
}

}  // namespace
}  // namespace korvel
