// Checked ids from the literals of a test.
#pragma once

#include <string_view>

#include "foundation/names.hpp"

namespace korvel::testing {

// The id as a SafeId; the literal must pass the check (value() throws).
inline SafeId safe_id(std::string_view id) { return SafeId::parse(id).value(); }

}  // namespace korvel::testing
