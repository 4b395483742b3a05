// What a client learns about the `open` tool before it calls it: the tool
// definition, the server capabilities, the `tools/list` answer, and the
// tool surface id that a refreshed build must share with this one.
#pragma once

#include <string>

#include "util/json.hpp"

namespace korvel {

// name, title, description, inputSchema, outputSchema and annotations.
Json open_tool_definition();
// {"tools":{"listChanged":false}}.
Json server_capabilities();
// {"tools":[<definition>]}, whatever the request's params.
Json tools_list_result();

// SHA-256 hex of the compact {"capabilities":…,"tool":{annotations,
// inputSchema, name, outputSchema}}; title and description stay out.
std::string surface_id_of(const Json& definition, const Json& capabilities);
// surface_id_of this build's definition and capabilities, computed once.
const std::string& tool_surface_id();

}  // namespace korvel
