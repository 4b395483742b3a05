// The engagement scans a channel sync runs for sessions the workspace pass
// did not publish, and the session rows its report keeps.
#include "sync/session_scans.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/state_paths.hpp"
#include "metrics/engagement_scan.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/json.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::safe_id;
using testing::TempDir;

// A prompt and one doorway call: one action, one turn.
constexpr const char* kDoorwayTurn =
    R"({"type":"user","version":"2.1.30+build5","timestamp":"2025-06-01T10:00:00Z","message":{"role":"user","content":"what did the team decide?"}})"
    "\n"
    R"({"type":"assistant","version":"2.1.30+build5","timestamp":"2025-06-01T10:00:05Z","message":{"model":"claude-opus-4-6","role":"assistant","content":[{"type":"tool_use","id":"t1","name":"mcp__korvel__open","input":{}}]}})"
    "\n";

// 1.9e9 seconds since the epoch lies long after the transcript's timestamps, so the scan closes
// its one turn as idle.
constexpr double kIdleLater = 1.9e9;  // long after the transcript: its turn is idle

// Each field defaults to the value that makes a session qualify, so each case switches off one of
// them to leave itself out.
struct DueRow {
  std::string id;
  std::string owner = "u1";
  bool linked = true;
  bool file = true;
  bool due = true;
};

// Writes the transcript when file is set and a pending scan cursor when due is set, both keyed by
// the id; an unlinked row gets an unlink time in the last field.
LinkedSession due_row_session(const TempDir& tmp, const DueRow& row) {
  const std::filesystem::path transcript = tmp.path() / (row.id + ".jsonl");
  if (row.file) put(transcript, kDoorwayTurn);
  if (row.due) {
    ScanCursor pending;
    pending.pending = true;
    // A cursor with pending set is what marks the session as due for a scan.
    put(scan_cursor_path(safe_id("claude-code"), safe_id("v-" + row.id)), encode_scan_cursor(pending));
  }
  return LinkedSession{safe_id(row.id),
                       row.owner,
                       "claude-code",
                       "v-" + row.id,
                       transcript.string(),
                       std::nullopt,
                       row.linked ? std::nullopt : std::optional<std::string>("2025-06-01T11:00:00Z")};
}

std::vector<std::string> scanned_ids(const ChannelSyncReport& report) {
  std::vector<std::string> ids;
  for (const SessionRow& row : report.sessions) ids.push_back(row.session_id);
  return ids;
}

// Each outbox line is one JSON event; value() throws if a line does not parse.
std::vector<Json> scan_events() {
  std::vector<Json> out;
  std::istringstream in(testing::slurp(outbox_path()));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
  return out;
}

TEST(DueSessionScans, OnlyTheUsersOwnOpenLocalSessionsThatAreDue) {
  TempDir tmp;
  std::vector<LinkedSession> rows;
  // Each row but "mine" fails exactly one test: "theirs" has another owner, "left" is unlinked,
  // "gone" has no transcript, "quiet" is not due, and "published" is already in the report.
  for (const DueRow& row :
       {DueRow{"mine"}, DueRow{"theirs", "u2"}, DueRow{"left", "u1", false},
        DueRow{"gone", "u1", true, false}, DueRow{"quiet", "u1", true, true, false}, DueRow{"published"}})
    rows.push_back(due_row_session(tmp, row));
  ChannelSyncReport report;
  // Since the report already lists this session, the scan leaves it alone although it qualifies
  // otherwise.
  report.sessions.push_back({"v-published", {}, {}});  // the fold scanned it already

  scan_due_sessions(report, "c1", rows, "u1", kIdleLater);
  // The newly scanned row is appended after the row the report already had.
  EXPECT_EQ(scanned_ids(report), (std::vector<std::string>{"v-published", "v-mine"}));
  // The version "2.1.30+build5" is reported as "2.1.30-build5".
  EXPECT_EQ(report.sessions[1].context, (ClientContext{ModelFamily::ClaudeOpus, "2.1.30-build5"}));
  // Two records: the prompt and the assistant's tool call.
  EXPECT_EQ(report.sessions[1].facts.record_count, 2u);

  const std::vector<Json> events = scan_events();
  ASSERT_EQ(events.size(), 2u) << "the action and its closed-by-idleness episode";
  for (const Json& event : events) {
    EXPECT_EQ(json::get_string(event, "vendor_session_id"), "v-mine");
    EXPECT_EQ(json::get_string(event, "channel_id"), "c1");
    EXPECT_EQ(json::get_string(event, "model"), "claude-opus");
  }
  // The scan clears the pending flag, which is why a second pass finds "mine" no longer due.
  EXPECT_FALSE(read_scan_cursor(scan_cursor_path(safe_id("claude-code"), safe_id("v-mine")))
                   .value_or(ScanCursor{})
                   .pending);

  ChannelSyncReport next;  // a later channel sync: "mine" is no longer due
  // A fresh report no longer lists "published", and its cursor is still pending, so this time it
  // is the one session scanned.
  scan_due_sessions(next, "c1", rows, "u1", kIdleLater);
  EXPECT_EQ(scanned_ids(next), std::vector<std::string>{"v-published"});
}

}  // namespace
}  // namespace korvel
