/*
 * Checks the JSON rows built for sync reports, owned-session listings and channel status,
 * including the order their members are written in. Each builder gets a hand-made struct, and its
 * output is compared member by member or against parsed JSON. Unset optionals are expected as null
 * and empty lists as empty arrays. The status tests also read local channel state from a temporary
 * home, checking that the read creates nothing and that unfit channel ids read nothing.
 */
#include "session/rows.hpp"
#include "session/sync_rows.hpp"

#include <gtest/gtest.h>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

// Member names in written order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  // Comparing this list with an expected vector checks order as well as presence.
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SyncRow, OrderAndOmissions) {
  ChannelSyncReport idle;
  idle.channel_name = "general";
  // A report with only a name still carries both transfer blocks with zeros, zero counts and an
  // empty errors array, but no progress member.
  EXPECT_EQ(
      json::dump_compact(channel_sync_row_json(idle)),
      R"({"channel":"general","download_transfer":{"client_bytes":0,"delta":0,"full":0,"logical_bytes":0},)"
      R"("downloaded":0,"errors":[],"up_to_date":0,)"
      R"("upload_transfer":{"client_bytes":0,"delta":0,"full":0,"logical_bytes":0},"uploaded":0})");

  struct Case {
    const char* name;
    void (*fill)(ChannelSyncReport&);
    Json progress;  // null: no progress member
  } cases[] = {
      {"one parked transfer", [](ChannelSyncReport& r) { r.parked_transfers = 1; },
       Json{{"parked", 1}, {"progressed", 0}, {"remaining", 0}}},
      {"pending with and without reason",
       [](ChannelSyncReport& r) {
         r.remaining = {{"a", "slots"}, {"b", std::nullopt}};
       },
       Json{{"parked", 0}, {"progressed", 0}, {"remaining", 2}}},
      {"uploads and a partial",
       [](ChannelSyncReport& r) {
         r.uploaded = {"a", "b"};
         r.in_progress = {"c"};
       },
       Json{{"parked", 0}, {"progressed", 3}, {"remaining", 0}}},
      {"uploads alone",
       [](ChannelSyncReport& r) {
         r.uploaded = {"a", "b"};
       },
       nullptr},
  };
  // From the table: a progress member appears for parked transfers, remaining sessions or partial
  // uploads. remaining counts entries whatever their reason, and progressed adds uploads and
  // partials (2 + 1 = 3). Uploads with nothing partial, parked or remaining add no member.
  for (const auto& c : cases) {
    ChannelSyncReport r;
    c.fill(r);
    Json row = channel_sync_row_json(r);
    if (c.progress.is_null()) {
      EXPECT_FALSE(row.contains("progress")) << c.name;
    } else {
      EXPECT_EQ(row["progress"], c.progress) << c.name;
      EXPECT_EQ(keys(row["progress"]), (std::vector<std::string>{"parked", "progressed", "remaining"}));
    }
  }

  ChannelSyncReport full;
  full.channel_name = "x";
  // One fault has no code and an empty session; both are kept, as null and as an empty string.
  full.session_faults = {{"s1", {"network", "timeout", "m", 5}}, {"", {"rpc", std::nullopt, "m", 6}}};
  full.reclaimed = 2;
  full.reclaim_failed = {"k"};
  full.retired = {"old"};
  full.skipped = "cooldown";
  full.errors = {"e"};
  Json row = channel_sync_row_json(full);
  // Every optional member now appears, and the row stays in name order.
  EXPECT_EQ(keys(row), (std::vector<std::string>{"channel", "download_transfer", "downloaded", "errors",
                                                 "faults", "reclaim_failed", "reclaimed", "retired",
                                                 "skipped", "up_to_date", "upload_transfer", "uploaded"}));
  EXPECT_EQ(row["faults"], Json::parse(R"([{"class":"network","code":"timeout","session":"s1"},
                                           {"class":"rpc","code":null,"session":""}])"));
  EXPECT_EQ(row["skipped"], "cooldown");
  // No reports give an empty array, not null; otherwise there is one row per report.
  EXPECT_EQ(sync_rows_json({}), Json::array());
  EXPECT_EQ(sync_rows_json({idle, full}).size(), 2u);
}

TEST(SessionListRow, LinksAndNulls) {
  // The second link has a left time, which makes it inactive; the first has none and is active.
  OwnedSession s{"id1",
                 "codex",
                 "v1",
                 std::nullopt,
                 std::nullopt,
                 {{"c1", "a", "w1", "2025-01-01T00:00:00Z", std::nullopt},
                  {"c2", "b", "w1", "2025-01-02T00:00:00Z", "2025-01-03T00:00:00Z"}}};
  Json j = session_list_json(s);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"client", "created_at", "id", "links", "transcript_path",
                                               "vendor_session_id"}));
  // Unset optionals come out as null rather than being left out.
  EXPECT_EQ(j["created_at"], nullptr);
  EXPECT_EQ(j["transcript_path"], nullptr);
  EXPECT_EQ(j["links"], Json::parse(R"([
    {"active":true,"channel":"a","channel_id":"c1","left_at":null,"linked_at":"2025-01-01T00:00:00Z","workspace_id":"w1"},
    {"active":false,"channel":"b","channel_id":"c2","left_at":"2025-01-03T00:00:00Z","linked_at":"2025-01-02T00:00:00Z","workspace_id":"w1"}])"));
  EXPECT_EQ(session_list_json(OwnedSession{})["links"], Json::array());
}

TEST(StatusRow, StateWords) {
  struct Case {
    const char* row;
    const char* state;
  } cases[] = {
      {R"({"channels":{"deleting_at":"t","archived_at":"t"}})", "deleting"},
      {R"({"channels":{"archived_at":"t"}})", "archived"},
      {R"({"channels":{"workspaces":{"frozen_at":"t"}}})", "frozen"},
      {R"({"channels":{"archived_at":"t","workspaces":{"deleting_at":"t","frozen_at":"t"}}})", "deleting"},
      {R"({"channels":{"archived_at":"null","workspaces":{"frozen_at":""}}})", "active"},
      {R"({"channels":null})", "active"},
  };
  // From the table: deleting outranks archived, and a deleting workspace outranks an archived
  // channel. A time given as the text "null" or as an empty string counts as unset, as does a null
  // channels member, so these read active.
  for (const auto& c : cases) EXPECT_EQ(state_of(read_status_link(Json::parse(c.row))), c.state) << c.row;
}

TEST(StatusRow, NeverSyncedAndBacklog) {
  testing::TempDir tmp;
  StatusLink link = read_status_link(Json::parse(
      R"({"linked_at":"2025-01-01T00:00:00Z","channels":{"id":"c-1","name":"general","workspace_id":"w-1"}})"));
  // Nothing has been written for c-1, so this reads a never-synced state.
  ChannelLocalState never = read_channel_local_state(link.channel_id);
  Json j = status_json(link, never, 1000);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"backlog", "channel_id", "health", "last_synced_unix",
                                               "linked_at", "mirror", "name", "state", "workspace_id"}));
  // The mirror path is formed under the home from the channel id, though no such directory exists.
  EXPECT_EQ(j["mirror"], (tmp.home() / "mirror" / "c-1").string());
  EXPECT_EQ(j["last_synced_unix"], nullptr);
  EXPECT_EQ(j["health"], channel_health_json(ChannelHealth{}));
  EXPECT_EQ(
      j["backlog"],
      Json::parse(R"({"age_secs":0,"next_retry_unix":null,"objects":0,"oldest_unix":null,"parked":0})"));
  // Reading the local state and building the row create no mirror directory.
  EXPECT_FALSE(std::filesystem::exists(tmp.home() / "mirror"));

  ChannelLocalState staged = never;
  staged.backlog = {.objects = 2, .parked = 1, .oldest_unix = 700.5, .next_retry_unix = 1300};
  staged.synced_at_unix = 900.25;
  j = status_json(link, staged, 1000);
  EXPECT_EQ(
      j["backlog"],
      Json::parse(R"({"age_secs":299,"next_retry_unix":1300.0,"objects":2,"oldest_unix":700.5,"parked":1})"));
  EXPECT_EQ(j["last_synced_unix"], 900.25);
  staged.backlog.oldest_unix = 2000;  // started in the future
  // An oldest time after now clamps the age to 0, while oldest_unix is still reported as given.
  EXPECT_EQ(status_json(link, staged, 1000)["backlog"]["age_secs"], 0);
  EXPECT_EQ(status_json(link, staged, 1000)["backlog"]["oldest_unix"], 2000.0);
}

TEST(StatusRow, UnfitChannelIdReadsNothing) {
  testing::TempDir tmp;
  // A health file sits directly under the home. For each unfit id the read must still find no
  // health, no mirror and no sync time.
  ASSERT_TRUE(write_file_atomic(tmp.home() / ".health.json", "{}", 0600));
  for (const char* id : {"..", "../x", "", "a/b", "a.b"}) {
    ChannelLocalState local = read_channel_local_state(id);
    EXPECT_EQ(local.mirror, "") << id;
    EXPECT_FALSE(local.health) << id;
    EXPECT_FALSE(local.synced_at_unix) << id;
  }
}

}  // namespace
}  // namespace korvel
