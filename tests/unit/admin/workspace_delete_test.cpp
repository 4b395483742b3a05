/*
 * Tests empty_workspace_store's loop, which lists the remaining store keys and deletes them
 * against a scripted backend. Each case checks either the count of deleted objects or the stop
 * message, together with the number of listing POSTs.
 */
#include "admin/workspace_delete.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"

namespace korvel {
namespace {

// korvel_store_remaining answers rounds[i] in turn (the last one again
// after them); deletions by prefix answer one deleted object per name.
class StoreEmptyingTest : public testing::BackendTest {
 protected:
  // One listing answer: the keys still in the store and whether more remain.
  struct Round {
    std::vector<std::string> keys;
    bool more = false;
  };

  // Signs in again for each case, scripts the handler, and then runs the emptying for workspace w
  // ("acme") with limit as its round cap.
  Result<std::uint64_t> run(std::vector<Round> rounds, std::uint64_t limit) {
    sign_in(creds());
    std::size_t asked = 0;
    handler = [rounds, &asked](const testing::SeenRequest& r) {
      if (r.method == "DELETE") {
        auto names = json::get_array(*json::parse(r.body), "prefixes");
        return testing::Reply{
            200, {}, json::dump_compact(Json(std::vector<Json>(names.size(), Json::object())))};
      }
      // Each listing takes the next round, and the last round repeats. This needs a non-empty
      // rounds list, which every case supplies.
      const Round& round = rounds[std::min(asked++, rounds.size() - 1)];
      return testing::Reply{
          200,
          {},
          json::dump_compact(Json{{"bucket_id", "store-w"}, {"keys", round.keys}, {"more", round.more}})};
    };
    ApiClient api = client();
    WorkspaceRow workspace;
    workspace.id = "w";
    workspace.name = "acme";
    return empty_workspace_store(api, workspace, limit);
  }

  // Counts over all requests seen by the fixture, so each case takes a difference between before
  // and after.
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.method == method;
    return n;
  }
};

TEST_F(StoreEmptyingTest, Rounds) {
  struct Case {
    std::string what;
    std::vector<Round> rounds;
    std::uint64_t limit;
    std::string outcome;  // the count, or the error text
    std::size_t asks;
  } cases[] = {
      {"empty at once", {{{}, true}}, 10, "0", 1},
      {"more three times", {{{"a"}, true}, {{"b", "c"}, true}, {{"d"}, true}, {{"e"}, false}}, 10, "5", 4},
      {"no keys ends it", {{{"a"}, true}, {{}, true}}, 10, "1", 2},
      {"the same keys again",
       {{{"a", "b"}, true}, {{"a", "b"}, true}},
       10,
       "stopped emptying the store of 'acme': the same 2 key(s) were listed again after their deletion; the workspace stays in deletion — run the command again to resume.",
       2},
      {"rounds run out",
       {{{"a"}, true}, {{"b"}, true}, {{"c"}, true}, {{"d"}, true}},
       3,
       "stopped emptying the store of 'acme': 3 rounds did not empty it; the workspace stays in deletion — run the command again to resume.",
       3},
  };
  // From the cases: an empty key list ends the loop even when more is true. Listing the same keys
  // again after deleting them stops with an error. A limit of 3 stops after three listings.
  // Otherwise the result is the number of keys deleted, such as 1+2+1+1 = 5.
  for (const Case& c : cases) {
    const std::size_t before_posts = count("POST");
    auto got = run(c.rounds, c.limit);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.outcome) << c.what;
    EXPECT_EQ(count("POST") - before_posts, c.asks) << c.what;
  }
}

}  // namespace
}  // namespace korvel
