/*
 * Builds the `open` tool's definition, the server capabilities and the `tools/list` answer from
 * them, and hashes the parts a client depends on into a surface id that is computed once per
 * process.
 */
#include "doorway/tool.hpp"

#include "assets.hpp"
#include "doorway/output_schema.hpp"
#include "util/digest.hpp"

namespace korvel {

Json open_tool_definition() {
  return {
      {"name", "open"},
      {"title", "Open Korvel"},
      {"description", assets::open_tool_description},
      {"inputSchema", {{"type", "object"}}},
      {"outputSchema", open_output_schema()},
      {"annotations",
       {{"title", "Open Korvel"},
        {"readOnlyHint", true},
        {"destructiveHint", false},
        {"idempotentHint", true},
        {"openWorldHint", false}}},
  };
}

Json server_capabilities() { return {{"tools", {{"listChanged", false}}}}; }

Json tools_list_result() { return {{"tools", Json::array({open_tool_definition()})}}; }

std::string surface_id_of(const Json& definition, const Json& capabilities) {
  Json tool = Json::object();
  // Only these members enter the hash, so editing the title or description leaves the id
  // unchanged; a member absent from the definition is simply left out.
  for (const char* member : {"name", "inputSchema", "outputSchema", "annotations"})
    if (const Json* value = json::find(definition, member)) tool[member] = *value;
  Json surface = {{"capabilities", capabilities}, {"tool", std::move(tool)}};
  return sha256_hex(json::dump_compact(surface));
}

const std::string& tool_surface_id() {
  // A function-local static: built on the first call, with initialisation the language makes
  // thread-safe.
  static const std::string id = surface_id_of(open_tool_definition(), server_capabilities());
  return id;
}

}  // namespace korvel
