/*
 * Tests the select helpers against the fake server from BackendTest. Each test sets handler to
 * answer requests, calls a helper through client(), and checks both the result and the recorded
 * request targets or bodies. The expected targets show the query form the helpers build: a
 * percent-encoded select list, eq. filters, order clauses and in.(...) lists, while rpc/ calls
 * carry JSON bodies. Empty, partial and malformed rows are fed in to pin down defaults, filtering,
 * chunking and how ambiguous workspace names are refused.
 */
#include "backend/selects.hpp"
#include "backend/operations.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"

namespace korvel {
namespace {

using testing::BackendTest;
using testing::Reply;
using testing::SeenRequest;

class SelectsTest : public BackendTest {
 protected:
  // Every test here signs in first, so each client() call carries credentials.
  void SetUp() override { sign_in(creds()); }
  // Answers by path prefix.
  void answer(std::map<std::string, std::string> by_path) {
    // by_path is a std::map, so prefixes are tried in sorted order and the first match wins; "/"
    // sorts before every longer path, so it would take every request if mixed with other prefixes.
    handler = [by_path](const SeenRequest& r) {
      for (const auto& [prefix, body] : by_path)
        if (r.target.starts_with(prefix)) return Reply{200, {}, body};
      // A path that matches no prefix gets a 404 with an empty object.
      return Reply{404, {}, "{}"};
    };
  }
};

TEST_F(SelectsTest, QueryShapes) {
  answer({{"/", "[]"}});
  ApiClient c = client();
  (void)list_workspaces(c);
  (void)list_channels(c, "w1");
  (void)find_session(c, "v1", "", "");
  (void)find_session(c, "v1", "codex", "u1");
  (void)list_owned_sessions(c, "u1");
  (void)channel_deletion_state(c, "c1");
  auto seen = requests();
  // Each helper call sends exactly one request here, in the order the calls were made.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(
      seen[0].target,
      "/rest/v1/workspaces?select=id%2Cname%2Ccreated_by%2Cfrozen_at%2Cdeleting_at%2Cstore_bucket_id&order=name.asc");
  EXPECT_EQ(seen[1].target,
            "/rest/v1/channels?select=id%2Cname%2Cbucket_id%2Cintent%2Ccreated_at%2Carchived_at%2Cdeleting_at"
            "&workspace_id=eq.w1&order=name.asc");
  // Empty client and owner arguments leave those filters out of the query altogether.
  EXPECT_EQ(seen[2].target, "/rest/v1/sessions?select=id&vendor_session_id=eq.v1");
  EXPECT_EQ(seen[3].target,
            "/rest/v1/sessions?select=id&vendor_session_id=eq.v1&client=eq.codex&owner_user_id=eq.u1");
  // Owned sessions pull in their links, and each link's channel, as nested selects, newest session
  // first.
  EXPECT_EQ(seen[4].target,
            "/rest/v1/sessions?select=id%2Cclient%2Cvendor_session_id%2Ctranscript_path%2Ccreated_at%2C"
            "session_channel_links%28linked_at%2Cunlinked_at%2Cchannels%28id%2Cname%2Cworkspace_id%29%29"
            "&owner_user_id=eq.u1&order=created_at.desc");
  EXPECT_EQ(seen[5].target,
            "/rest/v1/channels?select=id%2Cdeleting_at%2Cworkspaces%28deleting_at%29&id=eq.c1");
}

TEST_F(SelectsTest, FindChannelAndSession) {
  answer({{"/rest/v1/channels", "[]"}, {"/rest/v1/sessions", R"([{"client":"x"}])"}});
  ApiClient c = client();
  auto ch = find_channel(c, "w", "general");
  // No row for the name is a Usage error with text for the user, not an empty result.
  EXPECT_EQ(ch.error().kind, ErrorKind::Usage);
  EXPECT_EQ(ch.error().text(), "No channel #general in this workspace.");
  EXPECT_EQ(requests().back().target,
            "/rest/v1/channels?select=id%2Cname%2Cbucket_id%2Cintent%2Ccreated_at%2Carchived_at%2Cdeleting_at"
            "&workspace_id=eq.w&name=eq.general");
  auto s = find_session(c, "v", "", "");
  ASSERT_TRUE(s);
  // A row with no id still counts as a found session, with an empty id, unlike no row at all,
  // which gives an empty optional.
  EXPECT_EQ(*s, std::optional<std::string>(""));
  answer({{"/rest/v1/channels", R"([{"id":"a"},{"id":"b"}])"}, {"/rest/v1/sessions", "[]"}});
  // When two rows match, the first one is taken.
  EXPECT_EQ(find_channel(c, "w", "general")->id, "a");
  EXPECT_EQ(*find_session(c, "v", "", ""), std::nullopt);
}

// live is true only when neither the channel nor its workspace has a non-empty deleting_at; no row
// at all counts as not live, and null, empty or missing counts as unset.
TEST_F(SelectsTest, DeletionState) {
  ApiClient c = client();
  struct Case {
    const char* rows;
    bool live;
  } cases[] = {
      {"[]", false},
      {R"([{"id":"c","deleting_at":"t"}])", false},
      {R"([{"id":"c","deleting_at":null,"workspaces":{"deleting_at":"t"}}])", false},
      {R"([{"id":"c","deleting_at":"","workspaces":null}])", true},
      {R"([{"id":"c","workspaces":{"deleting_at":null}}])", true},
  };
  for (const auto& k : cases) {
    answer({{"/", k.rows}});
    EXPECT_EQ(*channel_deletion_state(c, "c"), k.live) << k.rows;
  }
}

TEST_F(SelectsTest, ChannelSessionsJoinLinks) {
  answer({{"/rest/v1/session_channel_links", "[]"}});
  ApiClient c = client();
  // With no links the sessions query is skipped, so only one request is sent.
  EXPECT_TRUE(list_channel_sessions(c, "c")->empty());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].target,
            "/rest/v1/session_channel_links?select=session_id%2Cunlinked_at&channel_id=eq.c");

  answer({{"/rest/v1/session_channel_links",
           R"([{"session_id":"s1","unlinked_at":"t1"},{"session_id":""},{"session_id":"s2","unlinked_at":"x"},
               {"session_id":"s1","unlinked_at":null},{"session_id":"s2","unlinked_at":"t2"},
               {"session_id":"s5),id.neq.(x"}])"},
          {"/rest/v1/sessions",
           R"([{"id":"s2","transcript_path":""},{"id":"s1"},{"id":"../s4"},{"id":"s3"}])"}});
  // Results follow the order of the session rows. ../s4 is dropped, and s3, which has no link, is
  // kept with no unlinked_at. For a repeated session the later link row wins: s2 gets t2 over x,
  // and s1 gets none over t1.
  auto got = list_channel_sessions(c, "c");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id.str(), "s2");
  EXPECT_EQ((*got)[0].unlinked_at, "t2");
  EXPECT_EQ((*got)[0].transcript_path, "");
  EXPECT_EQ((*got)[1].unlinked_at, std::nullopt);
  EXPECT_EQ((*got)[2].unlinked_at, std::nullopt);
  // The in list keeps repeated ids but leaves out the empty id and the one holding parentheses and
  // a comma.
  EXPECT_EQ(
      requests().back().target,
      "/rest/v1/sessions?select=id%2Cowner_user_id%2Cclient%2Cvendor_session_id%2Ctranscript_path%2Ccreated_at"
      "&id=in.%28s1%2Cs2%2Cs1%2Cs2%29");
}

TEST_F(SelectsTest, ChannelSessionsInChunks) {
  std::string links = "[";
  for (int i = 0; i < 150; ++i)
    links += std::string(i ? "," : "") + R"({"session_id":"s)" + std::to_string(i) + "\"}";
  links += R"(,{"session_id":"s0"}])";  // s0 again, in the second chunk
  handler = [&](const SeenRequest& r) {
    if (r.target.starts_with("/rest/v1/session_channel_links")) return Reply{200, {}, links};
    // Answer one row per distinct id named.
    std::string rows = "[";
    std::set<std::string> named;
    // Splits the encoded in.( ... ) list on %2C and answers each distinct id once per request, so
    // s0 is returned by both sessions queries.
    std::string t = r.target.substr(r.target.find("in.%28") + 6);
    t = t.substr(0, t.find("%29"));
    size_t pos = 0;
    while (pos <= t.size()) {
      size_t next = t.find("%2C", pos);
      std::string id = t.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      if (named.insert(id).second)
        rows += std::string(rows.size() > 1 ? "," : "") + R"({"id":")" + id + "\"}";
      if (next == std::string::npos) break;
      pos = next + 3;
    }
    return Reply{200, {}, rows + "]"};
  };
  ApiClient c = client();
  auto got = list_channel_sessions(c, "c");
  ASSERT_TRUE(got);
  // One links query plus two sessions queries for the 151 link rows. The result still has 150
  // sessions, one for each distinct id, even though s0 came back twice.
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(got->size(), 150u);
}

TEST_F(SelectsTest, FunctionWrappers) {
  ApiClient c = client();
  // The keys answer mixes in a number, which is dropped, as in read_channel_deletion.
  answer({{"/rest/v1/rpc/korvel_delete_channel", R"([{"object_count":3,"keys":["a",5,"b"]}])"},
          {"/rest/v1/rpc/korvel_purge_channel", "[]"},
          {"/rest/v1/rpc/korvel_store_report", R"([{"a":1},{"a":2}])"},
          {"/rest/v1/rpc/korvel_redeem_invitation", R"({"workspace_id":"w"})"}});
  auto d = delete_channel(c, "c1", "general", DeletionScope::Channel, DeletionRun::DeleteNow);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->object_count, 3u);
  EXPECT_EQ(d->keys.size(), 2u);
  // Scope Channel and run DeleteNow become p_workspace_purge false and p_dry_run false; the body's
  // keys appear in sorted order.
  EXPECT_EQ(
      requests().back().body,
      R"({"p_channel_id":"c1","p_dry_run":false,"p_expected_name":"general","p_workspace_purge":false})");
  auto p = purge_channel(c, "c1");
  // An empty answer array gives a purge outcome with both flags false.
  EXPECT_FALSE(p->purged);
  EXPECT_FALSE(p->already);
  EXPECT_EQ(requests().back().body, R"({"p_channel_id":"c1"})");
  // store_report gives the first row of an array answer, as first_row does.
  EXPECT_EQ((*store_report(c, "w1"))["a"], 1);
  EXPECT_EQ(requests().back().body, R"({"p_workspace_id":"w1"})");
  auto w = redeem_invitation(c, "tok");
  // redeem_invitation reads a single object, not an array, and a missing name reads as empty.
  EXPECT_EQ(w->id, "w");
  EXPECT_EQ(w->name, "");
  EXPECT_EQ(requests().back().body, R"({"p_token":"tok"})");
  (void)leave_channel(c, "s1", "c1");
  EXPECT_EQ(requests().back().body, R"({"p_channel_id":"c1","p_session_id":"s1"})");

  answer({{"/", R"({"workspace_id":""})"}});
  // An empty workspace_id is an Api error, not a workspace without an id.
  EXPECT_EQ(redeem_invitation(c, "tok").error().text(), "Invitation redemption returned no workspace.");
  EXPECT_EQ(redeem_invitation(c, "tok").error().kind, ErrorKind::Api);
}

TEST(FirstRow, Values) {
  // An empty array gives null, an array gives its first item, and any value that isn't an array
  // comes back unchanged.
  EXPECT_TRUE(first_row(Json::array()).is_null());
  EXPECT_EQ(first_row(*json::parse(R"([{"a":1},{"a":2}])")), *json::parse(R"({"a":1})"));
  EXPECT_EQ(first_row(*json::parse(R"({"a":1})")), *json::parse(R"({"a":1})"));
  EXPECT_EQ(first_row(Json(true)), Json(true));
  EXPECT_TRUE(first_row(Json(nullptr)).is_null());
}

// An argument matches an id exactly or a name case-sensitively, and matching two workspaces by any
// mix of id and name is refused with each id and name listed. With no argument, a lone workspace
// is chosen even when the default names another. With several workspaces the default is matched by
// id only, so a default whose name matches but whose id doesn't is refused.
TEST_F(SelectsTest, ResolveWorkspace) {
  ApiClient c = client();
  using Opt = std::optional<std::string>;
  const char* two = R"([{"id":"beta","name":"acme"},{"id":"w2","name":"beta"}])";
  struct Case {
    const char* rows;
    Opt arg;
    std::optional<DefaultWorkspace> def;
    Opt id;     // chosen workspace
    Opt error;  // or this Usage text
  } cases[] = {
      // One's id and another's name, or one name twice: refused, never the first.
      {two, "beta", std::nullopt, std::nullopt,
       "\"beta\" names 2 of your workspaces; use the id: beta (acme), w2 (beta)"},
      // The server's ids and names cannot add a line to the refusal.
      {R"([{"id":"w1","name":"a\nb"},{"id":"w2\rx","name":"a\nb"}])", "a\nb", std::nullopt, std::nullopt,
       "\"a\\nb\" names 2 of your workspaces; use the id: w1 (a\uFFFDb), w2\uFFFDx (a\uFFFDb)"},
      {two, "w2", std::nullopt, "w2", std::nullopt},
      {two, "Acme", std::nullopt, std::nullopt, "You are not a member of a workspace named 'Acme'."},
      {"[]", "x", std::nullopt, std::nullopt, "You are not a member of a workspace named 'x'."},
      {"[]", std::nullopt, std::nullopt, std::nullopt,
       "You have no workspaces yet. Run `korvel workspace create <name>`."},
      {R"([{"id":"w1","name":"one"}])", std::nullopt, DefaultWorkspace{"other", "x"}, "w1", std::nullopt},
      {two, std::nullopt, DefaultWorkspace{"w2", "whatever"}, "w2", std::nullopt},
      {two, std::nullopt, DefaultWorkspace{"nope", "acme"}, std::nullopt,
       "You belong to multiple workspaces (acme, beta). Choose one with `-w <name>` or set a default with `korvel workspace use <name>`."},
  };
  // The refusal shows the argument with its newline escaped, while newline and CR in ids and names
  // become U+FFFD.
  for (const auto& k : cases) {
    answer({{"/", k.rows}});
    auto got = resolve_workspace(c, k.arg, k.def);
    if (k.id) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->id, *k.id);
    } else {
      ASSERT_FALSE(got);
      // Every refusal in this table is a Usage error.
      EXPECT_EQ(got.error().kind, ErrorKind::Usage);
      EXPECT_EQ(got.error().text(), *k.error);
    }
  }
}

}  // namespace
}  // namespace korvel
