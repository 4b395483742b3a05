/*
 * Pins the one tool surface the server publishes. The built output schema must equal a JSON
 * document kept in the source tree. The tools list must hold exactly one read-only tool with fixed
 * annotations. The surface id must be 64 lowercase hex characters, and it may change only when a
 * field clients depend on changes. Each id case edits fresh copies of the definition and
 * capabilities, so no change carries over to the next case.
 */
#include "doorway/tool.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "doorway/output_schema.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

TEST(OutputSchema, IsTheDeclaredDocument) {
  auto declared = json::parse(
      testing::slurp(std::string(KORVEL_SOURCE_DIR) + "/tests/unit/facts/data/navigation_map.schema.json"));
  ASSERT_TRUE(declared) << declared.error();
  const Json built = open_output_schema();
  EXPECT_EQ(built, *declared);
  // The compact length is pinned too, so an edit made to both the builder and the declared file
  // still shows up here.
  EXPECT_EQ(json::dump_compact(built).size(), 8401u);
  // A second build must give the same compact text, so the builder gives the same output on every
  // call.
  EXPECT_EQ(json::dump_compact(open_output_schema()), json::dump_compact(built));
}

TEST(Tool, DefinitionListsOneReadOnlyTool) {
  const Json listed = tools_list_result();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed["tools"].size(), 1u);
  const Json& tool = listed["tools"][0];
  EXPECT_EQ(tool["name"], "open");
  EXPECT_EQ(tool["title"], "Open Korvel");
  EXPECT_EQ(tool["inputSchema"].dump(), R"({"type":"object"})");
  EXPECT_EQ(tool["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,)"
            R"("title":"Open Korvel"})");
  EXPECT_EQ(tool["description"].get<std::string>().size(), 618u);
  EXPECT_EQ(server_capabilities().dump(), R"({"tools":{"listChanged":false}})");
}

TEST(Tool, SurfaceIdFollowsWhatClientsRelyOn) {
  const std::string& id = tool_surface_id();
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Recomputing from fresh copies must reproduce the cached id, which lets each case below compare
  // against it.
  EXPECT_EQ(surface_id_of(open_tool_definition(), server_capabilities()), id);

  struct Case {
    const char* change;
    std::function<void(Json& definition, Json& capabilities)> apply;
    bool changes_id;
  } cases[] = {
      {"description", [](Json& d, Json&) { d["description"] = "Another text."; }, false},
      {"top-level title", [](Json& d, Json&) { d["title"] = "Other"; }, false},
      {"annotation title", [](Json& d, Json&) { d["annotations"]["title"] = "Other"; }, true},
      {"read-only hint", [](Json& d, Json&) { d["annotations"]["readOnlyHint"] = false; }, true},
      {"output schema", [](Json& d, Json&) { d["outputSchema"]["title"] = "Other"; }, true},
      {"name", [](Json& d, Json&) { d["name"] = "open2"; }, true},
      {"input schema", [](Json& d, Json&) { d["inputSchema"]["required"] = {"client"}; }, true},
      {"capabilities", [](Json&, Json& c) { c["tools"]["listChanged"] = true; }, true},
  };
  for (const auto& c : cases) {
    Json definition = open_tool_definition();
    Json capabilities = server_capabilities();
    c.apply(definition, capabilities);
    // Both directions are checked. Description and top-level title must leave the id unchanged,
    // and every other case must change it.
    EXPECT_EQ(surface_id_of(definition, capabilities) != id, c.changes_id) << c.change;
  }
}

}  // namespace
}  // namespace korvel
