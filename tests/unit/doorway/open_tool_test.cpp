#include "doorway/open_tool.hpp"

#include <gtest/gtest.h>

#include "facts/session_joins.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/served_maps.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using testing::safe_id;

// A session joined to one channel that has no mirror yet.
void join_one_channel() {
  SessionJoins joins{.client = "claude-code", .session_id = "s1"};
  joins.channels["c1"] = JoinRecord{.joined_at = "2026-01-01T00:00:00Z",
                                    .channel_name = "general",
                                    .channel_created_at = "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(write_session_joins(sessions_dir(), safe_id("claude-code"), safe_id("s1"), joins));
}

std::size_t logged_opens() {
  const auto path = doorway_log_path();
  if (!std::filesystem::exists(path)) return 0;
  const std::string text = testing::slurp(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A map is served when its result fits the room the answer line leaves it,
// to the byte; one byte less and the error result stands in, and nothing is
// logged or recorded, since no map was served.
TEST(OpenTool, MapThatDoesNotFitTheAnswerLineIsRefused) {
  testing::TempDir home;
  join_one_channel();
  const Json arguments = {{"client", "claude-code"}, {"session_id", "s1"}};
  auto served = call_open_tool(arguments);
  ASSERT_TRUE(served);
  std::size_t bytes = 0;
  write_open_tool_result(*served, [&bytes](std::string_view piece) { bytes += piece.size(); });
  const auto records = [] {
    return read_served_maps(served_maps_path(safe_id("claude-code"), safe_id("s1"))).size();
  };
  ASSERT_EQ(logged_opens(), 1u);
  ASSERT_EQ(records(), 1u);

  EXPECT_TRUE(call_open_tool(arguments, bytes));
  EXPECT_EQ(logged_opens(), 2u);
  EXPECT_EQ(records(), 2u);

  auto refused = call_open_tool(arguments, bytes - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), map_too_large_text(bytes, bytes - 1));
  EXPECT_EQ(logged_opens(), 2u);
  EXPECT_EQ(records(), 2u);
}

TEST(OpenTool, TooLargeTextNamesTheSizeAndTheWayOut) {
  constexpr std::size_t kMiB = 1024 * 1024;
  EXPECT_EQ(
      map_too_large_text(36 * kMiB + 1, kAnswerLineCap),
      "This session's Korvel map is too large to send here: it would take 36.1 MB, more than the 8.0 MB one answer has room for. Run `korvel open` in a Bash call to print it (`korvel open --json` prints the map as JSON).");
  // Near the cap the two sizes still differ: the map's rounded up, the
  // room down.
  struct Case {
    std::size_t bytes, room;
    const char* shown;
  } cases[] = {
      {kAnswerLineCap - 10, kAnswerLineCap - 40, "it would take 8.0 MB, more than the 7.9 MB "},
      {kAnswerLineCap + 1, kAnswerLineCap, "it would take 8.1 MB, more than the 8.0 MB "},
      {kAnswerLineCap, kAnswerLineCap - 1, "it would take 8.0 MB, more than the 7.9 MB "},
  };
  for (const auto& k : cases)
    EXPECT_NE(map_too_large_text(k.bytes, k.room).find(k.shown), std::string::npos)
        << map_too_large_text(k.bytes, k.room);
}

}  // namespace
}  // namespace korvel
