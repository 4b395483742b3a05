// The JSON Schema (draft 2020-12) of the navigation map, as the `open`
// tool declares its structured content. Put together in code; every member
// and text of it feeds the tool surface id.
#pragma once

#include "util/json.hpp"

namespace korvel {

// A new copy of the whole schema document; 8,401 bytes written compactly.
Json open_output_schema();

}  // namespace korvel
