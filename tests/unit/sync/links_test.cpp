// Link rows, the session links query, channel state words and the listings
// of the mirror tree.
#include "sync/links.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"
#include "support/safe_id.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::safe_id;
using testing::SeenRequest;

// Rows without a channel object, rows that are not objects, and rows whose channel or workspace id
// is empty, contains a slash, is a parent path or is missing all read as no link.
TEST(LinkRows, ReadRules) {
  struct Case {
    std::string row;
    std::optional<SessionLink> expected;
  } cases[] = {
      {R"({"linked_at":"t","channels":null})", std::nullopt},
      {R"({"linked_at":"t"})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"channels":{"id":"","workspace_id":"w"}})", std::nullopt},
      {R"({"channels":{"id":"c/1","workspace_id":"w"}})", std::nullopt},
      {R"({"channels":{"id":"c1","workspace_id":"../w"}})", std::nullopt},
      {R"({"channels":{"id":"c1"}})", std::nullopt},
      {R"({"linked_at":"","channels":{"id":"c1","name":"general","workspace_id":"w1","intent":"","created_at":"",
           "archived_at":"","deleting_at":null}})",
       SessionLink{safe_id("c1"), "general", safe_id("w1"), {}, "", "", {}, {}, "", "", {}, {}}},
      {R"({"linked_at":5,"channels":{"id":"c1","name":7,"workspace_id":"w1","intent":"why","created_at":"t0",
           "archived_at":"t1","deleting_at":"t2"}})",
       SessionLink{safe_id("c1"), "", safe_id("w1"), "why", "t0", {}, "t1", "t2", "", "", {}, {}}},
  };
  // In readable rows, an empty intent, an empty archived_at and a null deleting_at read as absent,
  // while a non-string name reads as empty text.
  for (const Case& c : cases) EXPECT_EQ(read_link_row(*json::parse(c.row)), c.expected) << c.row;
}

TEST(LinkRows, ChannelStateWords) {
  using T = std::optional<std::string>;
  struct Case {
    T archived, deleting, frozen, ws_deleting;
    std::optional<std::string_view> word;
  } cases[] = {
      {{}, {}, {}, {}, std::nullopt}, {"2025-01-01T00:00:00Z", "null", {}, {}, "archived"},
      {{}, {}, "t", {}, "frozen"},    {"t", {}, {}, "t", "deleting"},
      {"t", {}, "t", {}, "archived"}, {"", "", "", "", std::nullopt},
      {{}, "t", {}, {}, "deleting"},
  };
  // Traced through the cases: a deleting workspace outranks archived, archived outranks frozen,
  // and empty strings count as unset.
  for (const Case& c : cases)
    EXPECT_EQ(channel_state_word(c.archived, c.deleting, c.frozen, c.ws_deleting), c.word);
}

TEST(LinkRows, MirrorListings) {
  testing::TempDir tmp(false);
  const fs::path mirror = tmp.path() / "mirror";
  // Only plain directories whose names start with neither '.' nor "tmp_" count as channels, so
  // only c1 and C-2 are listed.
  for (const char* dir : {"c1", ".store/ws-9", ".staging", "tmp_x", "C-2"})
    fs::create_directories(mirror / dir);
  testing::put(mirror / "notes", "x");
  fs::create_directory_symlink(mirror / "c1", mirror / "linked-c");
  // A link is never followed: the linked entry is no channel, a linked
  // directory lists nothing.
  auto names = channel_dir_names(mirror);
  // The listing order is not fixed, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"C-2", "c1"}));
  // Each directory under the store gets the "store-" prefix as its lock name.
  EXPECT_EQ(store_lock_names(mirror / ".store"), std::vector<std::string>{"store-ws-9"});
  EXPECT_TRUE(channel_dir_names(tmp.path() / "absent").empty());
  fs::create_directory_symlink(mirror, tmp.path() / "linked-mirror");
  EXPECT_TRUE(channel_dir_names(tmp.path() / "linked-mirror").empty());
  fs::create_directory_symlink(mirror / ".store", mirror / "linked-store");
  EXPECT_TRUE(store_lock_names(mirror / "linked-store").empty());
}

class SessionLinksTest : public testing::BackendTest {
 protected:
  void SetUp() override { sign_in(creds()); }
  // Replies are chosen by path prefix, and any other target gets a 404.
  void answer(std::string session, std::string links, std::string workspaces) {
    handler = [=](const SeenRequest& r) {
      if (r.target.starts_with("/rest/v1/sessions")) return Reply{200, {}, session};
      if (r.target.starts_with("/rest/v1/session_channel_links")) return Reply{200, {}, links};
      if (r.target.starts_with("/rest/v1/workspaces")) return Reply{200, {}, workspaces};
      return Reply{404, {}, "{}"};
    };
  }
};

TEST_F(SessionLinksTest, QueriesFillsSortsAndFilters) {
  answer(R"([{"id":"srv-1"}])",
         R"([{"linked_at":"l1","channels":{"id":"c-b","name":"beta","workspace_id":"w2"}},
             {"linked_at":"l2","channels":{"id":"c-A","name":"Alpha","workspace_id":"w1"}},
             {"channels":null},
             {"linked_at":"l3","channels":{"id":"c-a","name":"alpha","workspace_id":"w1"}},
             {"linked_at":"l4","channels":{"id":"c-a2","name":"alpha","workspace_id":"w3"}}])",
         R"([{"id":"w1","name":"acme","store_bucket_id":"store-w1","frozen_at":"","deleting_at":"t"},
             {"id":"w2","name":"other","store_bucket_id":"store-w2","frozen_at":"f"},
             {"id":"w1","name":"second row","store_bucket_id":"ignored"}])");
  ApiClient c = client();
  auto links = fetch_session_links(c, "vs-1", "codex", "u1", std::nullopt);
  ASSERT_TRUE(links) << links.error().text();
  std::vector<std::string> order;
  for (const auto& l : *links) order.push_back(l.channel_id.str());
  // Alpha and alpha sort together ahead of beta, and the row with a null channel is dropped.
  EXPECT_EQ(order, (std::vector<std::string>{"c-A", "c-a", "c-a2", "c-b"}));
  EXPECT_EQ((*links)[0].workspace_name, "acme");
  EXPECT_EQ((*links)[0].store_bucket_id, "store-w1");
  EXPECT_EQ((*links)[0].frozen_at, std::nullopt);
  EXPECT_EQ((*links)[0].workspace_deleting_at, "t");
  // A link whose workspace has no row keeps an empty bucket id and no workspace name.
  EXPECT_EQ((*links)[2].store_bucket_id, "");  // w3 has no row
  EXPECT_EQ((*links)[3].frozen_at, "f");

  auto seen = requests();
  // Exactly three requests: the session lookup, its active links, and one workspaces query listing
  // every linked workspace id once.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target,
            "/rest/v1/sessions?select=id&vendor_session_id=eq.vs-1&client=eq.codex&owner_user_id=eq.u1");
  EXPECT_EQ(
      seen[1].target,
      "/rest/v1/session_channel_links?select=linked_at%2Cchannels%28id%2Cname%2Cworkspace_id%2Cintent%2C"
      "created_at%2Carchived_at%2Cdeleting_at%29&session_id=eq.srv-1&unlinked_at=is.null");
  EXPECT_EQ(
      seen[2].target,
      "/rest/v1/workspaces?select=id%2Cname%2Cfrozen_at%2Cdeleting_at%2Cstore_bucket_id&id=in.%28w1%2Cw2%2Cw3%29");

  for (const char* filter : {"#alpha", "alpha"}) {
    auto kept = fetch_session_links(c, "vs-1", "codex", "u1", std::string(filter));
    ASSERT_TRUE(kept);
    // Matching by name keeps case, so "Alpha" is left out; a leading '#' is dropped before
    // matching.
    ASSERT_EQ(kept->size(), 2u) << filter;
    EXPECT_EQ((*kept)[0].channel_id.str(), "c-a");
  }
  // A filter that names a channel id keeps just that link.
  auto by_id = fetch_session_links(c, "vs-1", "codex", "u1", std::string("c-b"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->size(), 1u);
  auto none = fetch_session_links(c, "vs-1", "codex", "u1", std::string("##nope"));
  ASSERT_FALSE(none);
  // When nothing matches, the query fails with a usage error; the suggested command drops one
  // leading '#'.
  EXPECT_EQ(none.error().kind, ErrorKind::Usage);
  EXPECT_EQ(
      none.error().text(),
      "This session hasn't joined ##nope (sync follows explicit joins; run `korvel join #nope` first).");
}

// An id that is present but unfit fails the whole query, while a row with an empty or non-string
// id, a null channel or a non-object row is skipped.
TEST_F(SessionLinksTest, AnUnfitIdFailsTheQueryInsteadOfHidingTheLink) {
  struct Case {
    std::string row;
    std::string error;  // empty: the row is skipped and the good link kept
  } cases[] = {
      {R"({"channels":{"id":"../c","workspace_id":"w1"}})", "invalid channel id '../c'"},
      {R"({"channels":{"id":"c/1","workspace_id":"w1"}})", "invalid channel id 'c/1'"},
      {R"({"channels":{"id":"c2","workspace_id":"../../w"}})", "invalid workspace id '../../w'"},
      {R"({"channels":{"id":"c2","workspace_id":""}})", "invalid workspace id ''"},
      {R"({"channels":{"id":"c2"}})", "invalid workspace id ''"},
      {R"({"channels":{"id":"","workspace_id":"../w"}})", ""},
      {R"({"channels":{"id":7,"workspace_id":"w1"}})", ""},
      {R"({"channels":null})", ""},
      {R"("row")", ""},
  };
  for (const Case& c : cases) {
    answer(R"([{"id":"srv-1"}])",
           R"([{"channels":{"id":"c1","name":"general","workspace_id":"w1"}},)" + c.row + "]",
           R"([{"id":"w1","name":"acme"}])");
    ApiClient api = client();
    auto links = fetch_session_links(api, "vs-1", "codex", "u1", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(links) << c.row << ": " << links.error().text();
      EXPECT_EQ(links->size(), 1u) << c.row;
    } else {
      ASSERT_FALSE(links) << c.row;
      EXPECT_EQ(links.error().kind, ErrorKind::Usage);
      EXPECT_EQ(links.error().text(), c.error);
    }
  }
}

TEST_F(SessionLinksTest, NoSessionMeansNoLinks) {
  answer("[]", "[]", "[]");
  ApiClient c = client();
  auto links = fetch_session_links(c, "vs-1", "codex", "", std::nullopt);
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  // With no session found, only the session lookup is sent.
  EXPECT_EQ(requests().size(), 1u);
  auto filtered = fetch_session_links(c, "vs-1", "codex", "", std::string("general"));
  ASSERT_FALSE(filtered);
  // The message adds '#' to a bare filter name but leaves the name bare in the suggested command.
  EXPECT_EQ(
      filtered.error().text(),
      "This session hasn't joined #general (sync follows explicit joins; run `korvel join general` first).");
}

}  // namespace
}  // namespace korvel
