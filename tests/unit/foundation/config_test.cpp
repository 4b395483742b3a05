/*
 * Tests reading and clearing the default workspace pair stored in config.json.
 * read_default_workspace returns an id and name only when both are non-empty strings in a
 * well-formed object. clear_default_workspace drops both keys even when their values are unusable,
 * rewrites the remaining keys sorted and indented by two spaces with mode 0600, and reports
 * whether it removed anything. Files that cannot be parsed, or that lack the id key, are left
 * untouched, and every clear leaves the config lock file behind.
 */
#include "foundation/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/files.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::put;
using testing::TempDir;

TEST(DefaultWorkspace, ReadAndClear) {
  const std::optional<std::string> kMissing;
  // A wrongly typed or null id still counts as present for clearing (cleared true, file
  // rewritten), while a duplicated id key makes the file unreadable and leaves it as it was.
  struct Case {
    std::optional<std::string> before;
    std::optional<std::pair<std::string, std::string>> read;
    bool cleared;
    std::optional<std::string> after;  // the file afterwards; unchanged when nullopt and before set
  } cases[] = {
      {R"({"default_workspace_id":"w1","default_workspace_name":"Team"})", std::pair{"w1", "Team"}, true,
       "{}"},
      {R"({"default_workspace_name":"Team","default_workspace_id":"w1","zeta":[1,{"b":2,"a":null}],"alpha":"x"})",
       std::pair{"w1", "Team"}, true,
       "{\n  \"alpha\": \"x\",\n  \"zeta\": [\n    1,\n    {\n      \"a\": null,\n      \"b\": 2\n    }\n  ]\n}"},
      {R"({"default_workspace_id":"w1","default_workspace_name":""})", std::nullopt, true, "{}"},
      {R"({"default_workspace_id":"","default_workspace_name":"Team","k":1})", std::nullopt, true,
       "{\n  \"k\": 1\n}"},
      {R"({"default_workspace_id":5,"default_workspace_name":"Team"})", std::nullopt, true, "{}"},
      {R"({"default_workspace_id":null,"default_workspace_name":"Team"})", std::nullopt, true, "{}"},
      {R"({"default_workspace_name":"Team","k":1})", std::nullopt, false, std::nullopt},
      {"not json", std::nullopt, false, std::nullopt},
      {R"([{"default_workspace_id":"w1"}])", std::nullopt, false, std::nullopt},
      {R"({"default_workspace_id":"w1","default_workspace_id":"w2","default_workspace_name":"n"})",
       std::nullopt, false, std::nullopt},
      {kMissing, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh home, so one case's config.json never reaches the next.
    TempDir tmp;
    fs::path path = config_path();
    if (c.before) put(path, *c.before);
    std::string label = c.before.value_or("(no file)");

    auto got = read_default_workspace();
    ASSERT_EQ(got.has_value(), c.read.has_value()) << label;
    if (got) {
      EXPECT_EQ(got->id, c.read->first);
      EXPECT_EQ(got->name, c.read->second);
    }

    auto cleared = clear_default_workspace();
    ASSERT_TRUE(cleared) << label;
    EXPECT_EQ(*cleared, c.cleared) << label;
    // The lock file exists even when nothing changed or there was no config file at all.
    EXPECT_TRUE(fs::exists(lock_path("config"))) << label;
    auto now = read_file(path);
    if (c.after) {
      EXPECT_EQ(now.value_or("<missing>"), *c.after) << label;
      EXPECT_EQ(testing::mode_of(path), 0600);
    } else if (c.before) {
      EXPECT_EQ(now.value_or("<missing>"), *c.before) << label;
    } else {
      EXPECT_FALSE(now) << "clearing never creates config.json";
    }
    // After any clear, no default workspace can be read back.
    EXPECT_FALSE(read_default_workspace()) << label;
  }
}

TEST(DefaultWorkspace, UnreadableConfigIsAnError) {
  TempDir tmp;
  // A directory at the config path makes reading fail with an Other-kind error instead of being
  // treated as a missing file.
  fs::create_directories(config_path());  // a directory where the file should be
  auto r = clear_default_workspace();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_FALSE(read_default_workspace());
}

}  // namespace
}  // namespace korvel
