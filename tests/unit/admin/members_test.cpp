/*
 * Tests member_line over read_member, and storage_report_text. Both the summary line and the
 * per-session lines are checked on well-formed and malformed JSON. Malformed parts print as empty
 * text, "?", or zero counts rather than failing.
 */
#include "admin/members.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(MemberLine, LabelsAndMarks) {
  struct Case {
    Json element;
    std::string line;
  } cases[] = {
      {{{"user_id", "u1"},
        {"email", "a@x"},
        {"display_name", "Ann"},
        {"joined_at", "2025-03-01T10:00:00.123+00:00"},
        {"owner", true}},
       "a@x (owner) (you)  joined 2025-03-01T10:00:00Z"},
      {{{"user_id", "u2"}, {"email", ""}, {"display_name", "Bo\x1b]0;x\x07"}, {"joined_at", "yesterday"}},
       "Bo\uFFFD]0;x\uFFFD  joined yesterday"},
      {{{"user_id", "u3"}, {"email", 7}, {"owner", "true"}}, "u3  joined "},
      {"not an object", "  joined "},
  };
  // The label is the e-mail, else the display name, else the user id. "(owner)" appears only for
  // boolean true, and "(you)" when the id equals the second argument. Parseable join times are cut
  // to whole seconds with Z. ESC and BEL become U+FFFD.
  for (const auto& c : cases)
    EXPECT_EQ(member_line(read_member(c.element), "u1"), c.line) << c.element.dump();
  // An empty current id does not mark an element with no id as "(you)".
  EXPECT_EQ(member_line(read_member(Json::object()), ""), "  joined ");  // no id is nobody's
}

// The fixed text that follows the count of sessions whose active links are all pinned.
constexpr const char* kSummaryTail =
    " session(s) have only pinned active links: restore an active destination (unarchive the channel if archived) before syncing. ";

TEST(StorageReport, SummaryAndSessionLines) {
  Json report = json::parse(R"({
    "store_bucket_id": "store-w1", "store_objects": 3, "store_bytes": 1536, "legacy_objects": 1, "legacy_bytes": 3840,
    "sessions": [
      {"client": "codex", "vendor_session_id": "v1", "owner_user_id": "me", "generation": 4, "total_size": 1280,
       "links": [{"channel": "general", "active": true, "following": true},
                 {"channel": "old", "active": false, "view_generation": 2, "view_size": 1024}]},
      {"client": "claude-code", "vendor_session_id": "v2", "owner_user_id": "other", "generation": null,
       "terminal_channel_id": "c9",
       "links": [{"channel": "general", "active": true, "following": false, "view_generation": null}]},
      {"client": "codex", "vendor_session_id": "v3", "generation": "7",
       "links": [{"channel": "x", "active": true, "following": true, "view_generation": null}, 5]},
      {"vendor_session_id": "v4", "links": [{"channel": "gone", "active": false, "following": true}]},
      {"client": "codex", "vendor_session_id": "v5", "owner_user_id": "me", "links": [{"channel": "a", "active": true, "following": true}]},
      "junk"
    ]})")
                    .value();
  std::string text = storage_report_text(report, "acme", "me");
  std::vector<std::string> lines;
  // Splits on '\n' and keeps empty pieces. Because of the <=, text ending in '\n' would give a
  // trailing empty line. The size check of 7 (the summary plus six sessions, "junk" included)
  // therefore also proves that no newline follows the last line.
  for (std::size_t at = 0, end; at <= text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 7u) << text;
  // Sizes print with one decimal in KB: 1536 bytes as 1.5 KB and 3840 as 3.8 KB. The six sessions
  // include the non-object "junk".
  EXPECT_EQ(
      lines[0],
      "Workspace 'acme': store store-w1 holds 3 object(s), 1.5 KB; 2 of 6 linked session(s) have a revision in the store; 2 session(s) with an active link are not in the store yet (publication requires a writable workspace and a valid local source); 1" +
          std::string(kSummaryTail) +
          "1 object(s) (3.8 KB) of an older release remain in the channels' own buckets.");
  // An active link being followed prints "following". An inactive link prints "left". A link not
  // followed shows its pinned view_generation and view_size, with 1024 bytes printing as 1.0 KB.
  // "(mine)" appears when owner_user_id equals the caller.
  EXPECT_EQ(
      lines[1],
      "  codex v1 (mine): generation 4, 1.2 KB; #general: following; #old: left, pinned at generation 2, 1.0 KB");
  // A null generation means the session is not in the store. A null view_generation prints "pinned
  // at nothing". A terminal_channel_id adds the purge note.
  EXPECT_EQ(lines[2],
            "  claude-code v2: not in the store; a purge is taking its cohort; #general: pinned at nothing");
  // A non-object link prints as "#?: left, pinned at nothing", and a string generation counts as
  // not in the store.
  EXPECT_EQ(lines[3], "  codex v3: not in the store; #x: following; #?: left, pinned at nothing");
  EXPECT_EQ(lines[4], "  ? v4: not in the store; #gone: left, following");
  EXPECT_EQ(lines[5], "  codex v5 (mine): not in the store; #a: following");
  // A non-object session gets "?" for both client and id, followed by an empty link list.
  EXPECT_EQ(lines[6], "  ? ?: not in the store; ");
}

TEST(StorageReport, NotAnObjectPrintsZeroCounts) {
  // A null report prints an empty bucket id, zero counts and "0 B".
  EXPECT_EQ(
      storage_report_text(nullptr, "acme", "me"),
      "Workspace 'acme': store  holds 0 object(s), 0 B; 0 of 0 linked session(s) have a revision in the store; 0 session(s) with an active link are not in the store yet (publication requires a writable workspace and a valid local source); 0" +
          std::string(kSummaryTail) +
          "0 object(s) (0 B) of an older release remain in the channels' own buckets.");
}

}  // namespace
}  // namespace korvel
