// The fate check's link rows, and the reconcile against the backend
// stand-in: a session the server does not know, a link closed elsewhere, a
// channel purged on the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "backend/credentials.hpp"
#include "backend/fake_backend.hpp"
#include "facts/session_joins.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "session/fates.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::FakeBackendProcess;

// Rows are skipped unless they are objects with a non-empty string channel_id, which drops 7,
// null, "", a missing key and the bare string. unlinked_at is kept only as a non-empty string,
// whether or not it looks like a time. The archived flag is true only when channels is an object
// whose archived_at is a non-empty string, so "soon" counts.
TEST(LinkRows, SkipsRowsWithoutChannelAndReadsLeniently) {
  const Json rows = json::parse(R"([
    {"channel_id": "a", "unlinked_at": null, "channels": {"archived_at": "2025-01-01T00:00:00Z"}},
    {"channel_id": 7, "unlinked_at": "2025-01-02T03:04:05+00:00"},
    {"channel_id": null},
    {"channel_id": ""},
    {"unlinked_at": "x"},
    "not an object",
    {"channel_id": "b", "unlinked_at": "", "channels": {"archived_at": ""}},
    {"channel_id": "c", "unlinked_at": "2025-01-02T03:04:05+00:00", "channels": null},
    {"channel_id": "d", "unlinked_at": "yesterday", "channels": ["archived_at"]},
    {"channel_id": "e", "unlinked_at": 5, "channels": {"archived_at": "soon"}}
  ])")
                        .value();
  // Each expected row holds the channel id, the unlink text if any, and whether the channel is
  // archived.
  const std::vector<LinkRow> want = {
      {"a", std::nullopt, true}, {"b", std::nullopt, false}, {"c", "2025-01-02T03:04:05+00:00", false},
      {"d", "yesterday", false}, {"e", std::nullopt, true},
  };
  const std::vector<LinkRow> got = read_link_rows(rows.get<std::vector<Json>>());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(read_link_rows({}).empty());

  using Pair = std::optional<std::pair<std::string, std::string>>;
  // A row with no unlink time gives nothing, a "+00:00" offset is rewritten as "Z", and text that
  // is not UTC-shaped is returned unchanged.
  EXPECT_EQ(link_unlink_time(got[0]), Pair());
  EXPECT_EQ(link_unlink_time(got[2]), Pair({"c", "2025-01-02T03:04:05Z"}));
  EXPECT_EQ(link_unlink_time(got[3]), Pair({"d", "yesterday"}));  // not UTC-shaped: as read
}

// One fake backend process serves the whole suite. Each test resets it, creates and signs in a
// user, stores that user's credentials, and creates workspace "acme", keeping its general channel
// id. home_ is declared before the env guards, so it is built before them and destroyed after
// them.
class FatesStandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<FakeBackendProcess>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  // The env guards point the client at the fake's URL and anon key for the life of each test.
  FatesStandInTest()
      : url_env_("KORVEL_SUPABASE_URL", backend_->url()), key_env_("KORVEL_ANON_KEY", backend_->anon_key()) {
    backend_->call("POST", "/__fake/reset");
    backend_->call("POST", "/__fake/users", Json{{"email", "ann@example.com"}, {"password", "secret-pass"}});
    const Json grant = backend_->call("POST", "/__fake/tokens", Json{{"email", "ann@example.com"}});
    token_ = json::get_string(grant, "access_token");
    user_id_ = json::get_string(json::get_object(grant, "user"), "id");
    // The stored access token stays valid for an hour past the current time, so reconcile needs no
    // refresh.
    EXPECT_TRUE(write_credentials(
        {token_, json::get_string(grant, "refresh_token"), now_unix() + 3600, user_id_, "ann@example.com"}));
    const Json ws = rpc("korvel_create_workspace", {{"p_name", "acme"}});
    workspace_id_ = json::get_string(ws[0], "workspace_id");
    general_ = json::get_string(ws[0], "general_channel_id");
  }

  Json rpc(const std::string& name, Json params) {
    return backend_->call("POST", "/rest/v1/rpc/" + name, params, token_);
  }
  // Links s1 to the channel on the server; the server's session id.
  std::string server_join(const std::string& channel_id) {
    const Json a =
        rpc("korvel_join_channel",
            {{"p_channel_id", channel_id}, {"p_client", "claude-code"}, {"p_vendor_session_id", "s1"}});
    return json::get_string(a[0], "session_id");
  }
  // s1's join record of the channel on this machine.
  static void local_join(const std::string& channel_id) {
    ASSERT_TRUE(
        update_session_joins({*SafeId::parse("claude-code"), *SafeId::parse("s1"), *SafeId::parse(channel_id),
                              "general", "", "2025-01-01T00:00:00Z", false}));
  }
  static SessionJoins joins() { return read_session_joins("claude-code", "s1").value_or(SessionJoins{}); }
  void reconcile() {
    auto client = new_api_client(SignIn::Required, new_service_state());
    ASSERT_TRUE(client);
    reconcile_channel_fates(*client, identity_, user_id_, std::nullopt);
  }
  // Each comparison adds 0 or 1, so n counts the channel-fate RPCs in the fake's request log.
  static std::size_t fate_calls() {
    std::size_t n = 0;
    for (const Json& r : backend_->call("GET", "/__fake/requests"))
      n += json::get_string(r, "path") == "/rest/v1/rpc/korvel_channel_fate";
    return n;
  }

  static std::unique_ptr<FakeBackendProcess> backend_;
  testing::TempDir home_;
  testing::ScopedEnv url_env_;
  testing::ScopedEnv key_env_;
  std::string token_, user_id_, workspace_id_, general_;
  // The session file is /dev/null because reconcile here works only from the join records and the
  // server.
  const SessionIdentity identity_{"claude-code", "s1", "/dev/null"};
};

std::unique_ptr<FakeBackendProcess> FatesStandInTest::backend_;

// s1 is never joined on the server, so every local record is marked gone. general has no left
// time, so it gets the reconcile time. other keeps its earlier left time, and afterwards no
// channel is listed as joined.
TEST_F(FatesStandInTest, UnknownSessionMarksEveryRecordGone) {
  ASSERT_TRUE(backend_->running());
  const std::string other = "0b0e5e1c-0000-4000-8000-000000000002";
  local_join(general_);
  local_join(other);
  SessionJoins before = joins();
  before.channels[other].left_at = "2025-02-01T00:00:00Z";
  ASSERT_TRUE(
      write_session_joins(sessions_dir(), *SafeId::parse("claude-code"), *SafeId::parse("s1"), before));

  const double start = now_unix();
  reconcile();
  const SessionJoins after = joins();
  const JoinRecord& g = after.channels.at(general_);
  EXPECT_TRUE(g.gone);
  ASSERT_TRUE(g.left_at);
  // left_at is stamped during reconcile, so as UTC text it is no earlier than one second before
  // start.
  EXPECT_GE(*g.left_at, format_utc(start - 1));
  EXPECT_EQ(after.channels.at(other).left_at, "2025-02-01T00:00:00Z");  // its own time stays
  EXPECT_TRUE(after.channels.at(other).gone);
  EXPECT_TRUE(joined_channel_ids(identity_).empty());
}

// general has an open link on the server, while dev is given a link already closed on 2025-01-02.
// Locally, general carries stale left and gone marks from an earlier run.
TEST_F(FatesStandInTest, ClosedLinkTakesTheServersTimeAndAnOpenOneClearsTheMarks) {
  ASSERT_TRUE(backend_->running());
  const std::string session_id = server_join(general_);
  const Json dev = rpc("korvel_create_channel", {{"p_workspace_id", workspace_id_}, {"p_name", "dev"}});
  const std::string dev_id = json::get_string(dev[0], "channel_id");
  ASSERT_FALSE(dev_id.empty()) << dev;
  // The closed dev link is written straight into the fake's session_channel_links table, because
  // no RPC here sets unlinked_at.
  backend_->call("POST", "/__fake/state",
                 Json{{"tables",
                       {{"session_channel_links",
                         {{{"id", "11111111-0000-4000-8000-000000000001"},
                           {"session_id", session_id},
                           {"channel_id", dev_id},
                           {"linked_by", user_id_},
                           {"linked_at", "2025-01-01T00:00:00+00:00"},
                           {"unlinked_at", "2025-01-02T03:04:05+00:00"}}}}}}});
  local_join(general_);
  local_join(dev_id);
  SessionJoins marked = joins();
  marked.channels[general_].left_at = "2025-01-01T12:00:00Z";
  marked.channels[general_].gone = true;
  ASSERT_TRUE(
      write_session_joins(sessions_dir(), *SafeId::parse("claude-code"), *SafeId::parse("s1"), marked));

  reconcile();
  const SessionJoins after = joins();
  // dev takes the server's unlink time in "Z" form and is not gone, since the channel still
  // exists.
  EXPECT_EQ(after.channels.at(dev_id).left_at, "2025-01-02T03:04:05Z");
  EXPECT_FALSE(after.channels.at(dev_id).gone);
  EXPECT_EQ(after.channels.at(general_).left_at, std::nullopt);  // linked again on the server
  EXPECT_FALSE(after.channels.at(general_).gone);
  EXPECT_EQ(joined_channel_ids(identity_), std::vector<std::string>{general_});
  EXPECT_EQ(fate_calls(), 0u);  // nothing is gone
}

// Deleting and then purging general makes the server report it gone. Its mirror directory has a
// nested file, so clearing it must remove a whole tree.
TEST_F(FatesStandInTest, PurgedChannelLosesItsMirrorOnce) {
  ASSERT_TRUE(backend_->running());
  server_join(general_);
  local_join(general_);
  const auto mirror = channel_mirror_dir(*SafeId::parse(general_));
  std::filesystem::create_directories(mirror / "sub");
  std::ofstream(mirror / "sub" / "a.jsonl") << "{}\n";
  rpc("korvel_delete_channel", {{"p_channel_id", general_},
                                {"p_expected_name", "general"},
                                {"p_workspace_purge", false},
                                {"p_dry_run", false}});
  rpc("korvel_purge_channel", {{"p_channel_id", general_}});
  // Clearing the request log makes fate_calls count only the requests made by the reconciles
  // below.
  backend_->call("DELETE", "/__fake/requests");

  reconcile();
  const JoinRecord record = joins().channels.at(general_);
  EXPECT_TRUE(record.gone);
  EXPECT_TRUE(record.mirror_cleared);
  EXPECT_FALSE(std::filesystem::exists(mirror));
  // One fate query confirms the purge; the record then shows gone with its mirror cleared, and the
  // directory is removed.
  EXPECT_EQ(fate_calls(), 1u);

  reconcile();  // asked no more
  EXPECT_EQ(fate_calls(), 1u);
  // mirror_cleared stays set, and it is what stops a second fate query for this channel.
  EXPECT_TRUE(joins().channels.at(general_).mirror_cleared);
}

}  // namespace
}  // namespace korvel
