#include "foundation/config.hpp"

namespace korvel {

std::optional<DefaultWorkspace> read_default_workspace() { return std::nullopt; }
Result<bool> clear_default_workspace() { return false; }

}  // namespace korvel
