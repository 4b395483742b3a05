#include "foundation/output.hpp"

namespace korvel {

void print_json_or_text(bool, std::string_view, Json) {}
std::string format_age(std::optional<double>, double) { return {}; }

}  // namespace korvel
