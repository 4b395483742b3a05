#include "integrations/doorway_registry.hpp"

namespace korvel {

std::filesystem::path doorways_dir(const std::filesystem::path& state_home) {
  return state_home / "doorways";
}

void sweep_doorway_registry(const std::filesystem::path&) {}

Result<std::vector<RunningDoorway>> inspect_running_doorways(const std::filesystem::path&) {
  return std::vector<RunningDoorway>{};
}

}  // namespace korvel
