/*
 * Checks that KORVEL_TEST_SYSTEM_ROOT moves system_root, system_path and system_owner only in a
 * KORVEL_TEST_SEAMS build, and only when it names an existing absolute directory. Unset, empty,
 * relative or missing values leave "/" and owner 0.
 */
#include "platform/system_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SystemRoot, OnlyATestBuildMovesTheSystemPaths) {
  TempDir tmp(false);
  const std::string dir = tmp.path().string();
  struct Case {
    std::optional<std::string> value;
    bool honoured;
  } cases[] = {
      {std::nullopt, false}, {"", false}, {"relative/dir", false}, {dir + "/missing", false}, {dir, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORVEL_TEST_SYSTEM_ROOT", c.value);
#ifdef KORVEL_TEST_SEAMS
    const bool moved = c.honoured;
#else
    const bool moved = false;
#endif
    // With the root moved, system_path puts the absolute path under it and the owner becomes the
    // effective uid.
    EXPECT_EQ(system_root(), moved ? std::filesystem::path(dir) : std::filesystem::path("/"))
        << c.value.value_or("");
    EXPECT_EQ(system_path("/etc/codex/requirements.toml"),
              moved ? tmp.path() / "etc/codex/requirements.toml" : "/etc/codex/requirements.toml");
    EXPECT_EQ(system_owner(), moved ? ::geteuid() : 0u);
  }
}

}  // namespace
}  // namespace korvel
