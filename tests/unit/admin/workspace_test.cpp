/*
 * Tests display_name's fallbacks and resolve_workspace_arg. resolve_workspace_arg picks a
 * workspace by exact id or name from the listing the fixture serves. When no text is given, it
 * uses the configured default instead.
 */
#include "admin/workspace.hpp"
#include "admin/account.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {
namespace {

TEST(DisplayName, Fallbacks) {
  // The e-mail comes first, then the id, then "unknown user", and an empty string counts as
  // absent.
  EXPECT_EQ(display_name({"a", "r", 0, "id", "e@x"}), "e@x");
  EXPECT_EQ(display_name({"a", "r", 0, "id", ""}), "id");
  EXPECT_EQ(display_name({"a", "r", 0, "", ""}), "unknown user");
}

class ResolveArgTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    sign_in(creds());
    // There are four workspaces: two named acme, and one whose id acme2 is another's name.
    handler = [](const testing::SeenRequest&) {
      return testing::Reply{200, {}, R"([{"id":"w1","name":"acme"},{"id":"w2","name":"acme"},
                                          {"id":"acme2","name":"beta"},{"id":"w4","name":"acme2"}])"};
    };
  }
};

TEST_F(ResolveArgTest, ExactMatchesOnly) {
  ApiClient c = client();
  EXPECT_EQ(resolve_workspace_arg(c, "w2")->id, "w2");
  EXPECT_EQ(resolve_workspace_arg(c, "beta")->id, "acme2");
  auto several = resolve_workspace_arg(c, "acme");
  EXPECT_EQ(several.error().kind, ErrorKind::Usage);
  // Matching is exact and covers both ids and names. Ambiguity is a Usage error listing every
  // candidate as "id (name)".
  EXPECT_EQ(several.error().text(), "\"acme\" names 2 of your workspaces; use the id: w1 (acme), w2 (acme)");
  several = resolve_workspace_arg(c, "acme2");  // one's id and another's name
  EXPECT_EQ(several.error().text(),
            "\"acme2\" names 2 of your workspaces; use the id: acme2 (beta), w4 (acme2)");
  auto none = resolve_workspace_arg(c, "Acme");
  EXPECT_EQ(none.error().text(),
            "No workspace named or identified \"Acme\" among yours (`korvel workspace list`).");
}

TEST_F(ResolveArgTest, WithoutTextUsesTheDefault) {
  ApiClient c = client();
  EXPECT_TRUE(
      resolve_workspace_arg(c, std::nullopt).error().text().starts_with("You belong to multiple workspaces"));
  ASSERT_TRUE(write_file_atomic(config_path(),
                                R"({"default_workspace_id":"w4","default_workspace_name":"x"})", 0600));
  // With several workspaces, no text is an error. Once the config holds default_workspace_id, that
  // workspace is returned, even though the stored name "x" differs from the listed one.
  EXPECT_EQ(resolve_workspace_arg(c, std::nullopt)->id, "w4");
}

}  // namespace
}  // namespace korvel
