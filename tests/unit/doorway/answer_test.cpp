/*
 * Tests that an answer streamed in chunks through write_answer equals the compact dump of
 * answer_json. This holds for a navigation-map result, a refusal and a plain result. A map result
 * carries both structured content and the same map as pretty text, while a refusal sets isError
 * and has no structured content.
 */
#include <gtest/gtest.h>

#include "doorway/methods.hpp"
#include "doorway/open_tool.hpp"

namespace korvel {
namespace {

std::string written(const Answer& answer) {
  std::string out;
  write_answer(answer, [&](std::string_view chunk) { out += chunk; });
  return out;
}

// The map holds non-ASCII text, quotes, backslashes and a newline, so the streamed writer's
// escaping must match the whole-document dump exactly.
NavigationMap small_map() {
  ChannelSessionEntry entry;
  entry.vendor_session_id = "s1";
  entry.client = "codex";
  entry.started_at = entry.last_activity_at = "2026-01-01T00:00:00Z";
  entry.path = "/m/caf\u00e9 \"q\" \\.jsonl";
  entry.source_title = "line\nfeed";
  NavigationMap map;
  map.head = {{"schema_version", "1.2"}, {"ordering", Json::object()}};
  map.channels.push_back({{{"name", "caf\u00e9 \"q\" \\"}}, {entry}});
  return map;
}

TEST(Answer, StreamedEqualsTheWholeAnswer) {
  const Answer answers[] = {
      {{{"id", 7}, {"jsonrpc", "2.0"}}, small_map()},
      {{{"id", {{"z", nullptr}}}, {"jsonrpc", "2.0"}}, std::unexpected(std::string(kOpenIdentityRefusal))},
      {{{"id", "x"}, {"jsonrpc", "2.0"}, {"result", Json::object()}}},
  };
  for (const Answer& a : answers) EXPECT_EQ(written(a), json::dump_compact(answer_json(a)));

  const Json map = navigation_map_value(small_map());
  const Json served = answer_json(answers[0]);
  const Json& result = served["result"];
  EXPECT_EQ(result["structuredContent"], map);
  EXPECT_EQ(result["content"][0]["text"], json::dump_pretty(map));
  EXPECT_FALSE(result.contains("isError"));
  const Json refused = answer_json(answers[1]);
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_FALSE(refused["result"].contains("structuredContent"));
}

}  // namespace
}  // namespace korvel
