#include "integrations/doorway_registry.hpp"

namespace korvel {

void sweep_doorway_registry(const std::filesystem::path&) {}

Result<std::vector<DoorwayReport>> inspect_running_doorways(const std::filesystem::path&) {
  return std::vector<DoorwayReport>{};
}

}  // namespace korvel
