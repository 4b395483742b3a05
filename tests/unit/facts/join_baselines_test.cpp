/*
 * Covers the join records kept as per-session files in sessions_dir(). capture_join_baselines
 * records one head snapshot of the channel mirror for each open join, once every other linked
 * session has been mirrored. mark_channel_joins_gone and mark_channel_joins_left close a channel's
 * records. Each test runs in a fresh TempDir home, creates joins through join() and reads them
 * back with record_of. Unreadable or unrelated files in the directory must come through unchanged.
 */
#include "facts/join_baselines.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "facts/session_joins.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::safe_id;
using testing::slurp;
using testing::TempDir;

constexpr const char* kChannel = "c1";
const SafeId kChannelId = safe_id(kChannel);

void join(std::string_view client, std::string_view session, std::string_view channel = kChannel) {
  // Every join uses the same channel name and times; only client, session and channel vary. A
  // failed write stops the test.
  ASSERT_TRUE(update_session_joins({.client = safe_id(client),
                                    .session_id = safe_id(session),
                                    .channel_id = safe_id(channel),
                                    .channel_name = "general",
                                    .channel_created_at = "2026-01-01T00:00:00Z",
                                    .joined_at = "2026-02-01T00:00:00Z"}));
}

JoinRecord record_of(std::string_view client, std::string_view session, std::string_view channel = kChannel) {
  // at() throws when the channel has no record, so a missing record fails the test instead of
  // reading as a default.
  return read_session_joins(client, session).value_or(SessionJoins{}).channels.at(std::string(channel));
}

// A mirrored session entry of the channel; path-less when file is empty.
Json entry(std::string_view client, std::string_view id, std::string_view last, std::uint64_t size,
           std::uint64_t records, std::string_view file) {
  Json e = {{"client", client},         {"vendor_session_id", id}, {"started_at", "2026-01-01T00:00:00Z"},
            {"last_activity_at", last}, {"size_bytes", size},      {"record_count", records}};
  // Paths sit under the channel's mirror directory, so "../c2/d.jsonl" lies outside it.
  if (!file.empty()) e["path"] = (channel_mirror_dir(kChannelId) / file).string();
  return e;
}

LinkedSession linked(std::string_view id, std::string_view client, std::string_view vendor_id) {
  // The link's own id is what the mirrored set names. Its client and vendor id name the session it
  // stands for.
  LinkedSession s{testing::safe_id(id)};
  s.client = client;
  s.vendor_session_id = vendor_id;
  return s;
}

TEST(JoinBaselines, CapturesOnceEveryOtherLinkedSessionIsMirrored) {
  TempDir home;
  join("codex", "me");
  Json manifest = {{"sessions",
                    {entry("codex", "me", "2026-03-09T00:00:00Z", 999, 99, "me.jsonl"),
                     entry("claude-code", "a", "2026-03-01T00:00:00Z", 100, 10, "a.jsonl"),
                     entry("claude-code", "b", "2026-03-02T00:00:00Z", 50, 5, "b.jsonl"),
                     entry("codex", "c", "2026-03-05T00:00:00Z", 70, 7, ""),
                     entry("codex", "d", "2026-03-08T00:00:00Z", 1, 1, "../c2/d.jsonl")}}};
  const std::vector<LinkedSession> links = {linked("L-me", "codex", "me"), linked("L-a", "claude-code", "a"),
                                            linked("L-b", "claude-code", "b")};

  // b is not mirrored yet: nothing changes.
  const std::string before = slurp(sessions_dir() / "codex-me.json");
  // With only L-a mirrored, "me" still waits for L-b. Nothing is captured, and the file stays
  // byte-for-byte the same.
  EXPECT_EQ(capture_join_baselines(kChannelId, manifest, "T1", links, {"L-a"}), 0u);
  EXPECT_EQ(slurp(sessions_dir() / "codex-me.json"), before);

  // The joining session itself need not be mirrored.
  EXPECT_EQ(capture_join_baselines(kChannelId, manifest, "T2", links, {"L-a", "L-b"}), 1u);
  JoinRecord r = record_of("codex", "me");
  EXPECT_TRUE(r.baseline_complete);
  EXPECT_EQ(r.baseline_captured_at, "T2");
  ASSERT_TRUE(r.head_at_join);
  EXPECT_EQ(r.head_at_join->captured_at, "T2");
  // Own entry, the path-less one and the one outside the mirror are left out.
  EXPECT_EQ(r.head_at_join->channel_totals, (Totals{2, 150, 15}));
  // b is the latest because its last_activity_at is later than a's. The snapshot carries its id,
  // time, size, record count and mirror path.
  EXPECT_EQ(r.head_at_join->latest_session,
            (HeadSessionSnapshot{"b", "2026-03-02T00:00:00Z", 50, 5,
                                 (channel_mirror_dir(kChannelId) / "b.jsonl").string()}));

  // Never recaptured, even when the channel changed.
  const std::string captured = slurp(sessions_dir() / "codex-me.json");
  manifest["sessions"].push_back(entry("codex", "e", "2026-04-01T00:00:00Z", 5, 5, "e.jsonl"));
  // A complete baseline is never taken again, so adding entry e changes nothing and the count is
  // 0.
  EXPECT_EQ(capture_join_baselines(kChannelId, manifest, "T3", links, {"L-a", "L-b"}), 0u);
  EXPECT_EQ(slurp(sessions_dir() / "codex-me.json"), captured);
}

TEST(JoinBaselines, LatestSessionTiesAndPrefixes) {
  TempDir home;
  join("codex", "me");
  Json manifest = {{"sessions",
                    {entry("codex", "first", "2026-03-01T00:00:00Z", 1, 1, "1.jsonl"),
                     entry("codex", "second", "2026-03-01T00:00:00Z", 2, 2, "2.jsonl"),
                     entry("codex", "short", "2026-03-01", 3, 3, "3.jsonl")}}};
  // first and second tie on last_activity_at, and second is chosen. short's time is a prefix of
  // theirs, so it counts as earlier.
  ASSERT_EQ(capture_join_baselines(kChannelId, manifest, "T", {}, {}), 1u);
  EXPECT_EQ(record_of("codex", "me").head_at_join->latest_session->session_id, "second");

  join("codex", "me2");
  // A trailing character makes first's time sort after the others, so first becomes the latest.
  // The count is 1 because "me" is already complete.
  manifest["sessions"][0]["last_activity_at"] = "2026-03-01T00:00:00Z+";
  ASSERT_EQ(capture_join_baselines(kChannelId, manifest, "T", {}, {}), 1u);
  EXPECT_EQ(record_of("codex", "me2").head_at_join->latest_session->session_id, "first");
}

TEST(JoinBaselines, EmptyChannelGetsAnEmptyHead) {
  TempDir home;
  join("codex", "me");
  join("codex", "you");
  const std::vector<LinkedSession> only_me = {linked("L-me", "codex", "me")};
  // "you" waits: L-me is another session for it and is not mirrored.
  EXPECT_EQ(capture_join_baselines(kChannelId, Json::object(), "T", only_me, {}), 1u);
  JoinRecord r = record_of("codex", "me");
  ASSERT_TRUE(r.head_at_join);
  EXPECT_FALSE(r.head_at_join->latest_session);
  // An empty manifest gives an empty head: no latest session and zero totals. The baseline still
  // counts as captured.
  EXPECT_EQ(r.head_at_join->channel_totals, Totals{});
  EXPECT_FALSE(record_of("codex", "you").baseline_complete);

  Json own_only = {{"sessions", {entry("codex", "you", "2026-03-01T00:00:00Z", 5, 5, "you.jsonl")}}};
  // With no links, "you" no longer waits. Its own entry is the only one and is excluded, so the
  // totals stay zero.
  EXPECT_EQ(capture_join_baselines(kChannelId, own_only, "T", {}, {}), 1u);
  EXPECT_EQ(record_of("codex", "you").head_at_join->channel_totals, Totals{});
}

TEST(JoinBaselines, WalkSkipsOtherFilesLeftRecordsAndOtherChannels) {
  TempDir home;
  join("codex", "a");
  join("claude-code", "b");
  join("codex", "left");
  join("codex", "elsewhere", "c2");
  SessionJoins left = read_session_joins("codex", "left").value_or(SessionJoins{});
  left.channels.at(kChannel).left_at = "L";
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("left"), left));
  put(sessions_dir() / "broken.json", "{");
  put(sessions_dir() / ".codex-a.json.1.2.tmp", "{}");
  put(sessions_dir() / "notes.txt", "x");
  put(sessions_dir() / ".json", "x");

  // Only a and b are captured. The record with left_at set and the join to c2 are skipped, and the
  // unparsable file and the non-join names are left unchanged.
  EXPECT_EQ(capture_join_baselines(kChannelId, Json::object(), "T", {}, {}), 2u);
  EXPECT_TRUE(record_of("codex", "a").baseline_complete);
  EXPECT_TRUE(record_of("claude-code", "b").baseline_complete);
  EXPECT_FALSE(record_of("codex", "left").baseline_complete);
  EXPECT_FALSE(record_of("codex", "elsewhere", "c2").baseline_complete);
  EXPECT_EQ(slurp(sessions_dir() / "broken.json"), "{");
  EXPECT_EQ(slurp(sessions_dir() / ".codex-a.json.1.2.tmp"), "{}");
}

TEST(JoinBaselines, MissingDirectoryAndUnsafeChannel) {
  TempDir home;
  EXPECT_EQ(capture_join_baselines(kChannelId, Json::object(), "T", {}, {}), 0u);
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "T", true), 0u);
  // The call cannot be made with a plain string_view channel id, because it takes a SafeId.
  // SafeId::check refuses "../c1" as a usage error.
  static_assert(
      !std::is_invocable_v<decltype(&capture_join_baselines), std::string_view, const Json&, std::string_view,
                           std::span<const LinkedSession>, const std::set<std::string>&>);
  auto unsafe = SafeId::check("channel id", "../c1");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, ErrorKind::Usage);
}

TEST(JoinBaselines, MarkGoneClosesRecordsAndNotesTheClearedMirror) {
  TempDir home;
  join("codex", "a");
  join("codex", "b");
  SessionJoins b = read_session_joins("codex", "b").value_or(SessionJoins{});
  b.channels.at(kChannel).left_at = "EARLIER";
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("b"), b));

  // Both records are marked gone. a's left_at becomes NOW, while b keeps the left_at it already
  // had.
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "NOW", false), 2u);
  JoinRecord a = record_of("codex", "a");
  EXPECT_TRUE(a.gone);
  EXPECT_FALSE(a.mirror_cleared);
  EXPECT_EQ(a.left_at, "NOW");
  EXPECT_EQ(record_of("codex", "b").left_at, "EARLIER");

  // Marking again without a cleared mirror changes nothing. With the mirror cleared, each record
  // is updated once more: mirror_cleared is set and the first left_at is kept. Repeating either
  // call after that finds nothing to do.
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "LATER", false), 0u);
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "LATER", true), 2u);
  EXPECT_TRUE(record_of("codex", "a").mirror_cleared);
  EXPECT_EQ(record_of("codex", "a").left_at, "NOW");
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "LATER", true), 0u);
  EXPECT_EQ(mark_channel_joins_gone(kChannelId, "LATER", false), 0u);
}

TEST(JoinBaselines, MarkLeftClosesOnlyOpenRecordsOfTheChannel) {
  TempDir home;
  join("codex", "open");
  join("codex", "earlier");
  join("codex", "elsewhere", "c2");
  SessionJoins earlier = read_session_joins("codex", "earlier").value_or(SessionJoins{});
  earlier.channels.at(kChannel).left_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("codex"), safe_id("earlier"), earlier));
  const std::string untouched = slurp(sessions_dir() / "codex-elsewhere.json");
  put(sessions_dir() / "broken.json", "{");

  // Only "open" is closed. "earlier" had already left, "elsewhere" belongs to c2 and its file
  // stays byte-identical, and the broken file is skipped.
  EXPECT_EQ(mark_channel_joins_left(kChannel, "NOW"), 1u);
  JoinRecord open = record_of("codex", "open");
  EXPECT_EQ(open.left_at, "NOW");
  // Leaving is not going, so gone stays false.
  EXPECT_FALSE(open.gone);
  EXPECT_EQ(record_of("codex", "earlier").left_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(slurp(sessions_dir() / "codex-elsewhere.json"), untouched);
  EXPECT_EQ(slurp(sessions_dir() / "broken.json"), "{");
  EXPECT_EQ(mark_channel_joins_left(kChannel, "LATER"), 0u);
  // Ids are only compared: one that could not name a file matches nothing.
  EXPECT_EQ(mark_channel_joins_left("../c1", "LATER"), 0u);
}

}  // namespace
}  // namespace korvel
