// What the installer needs of the registry of running doorways (`korvel
// mcp` processes): clearing the records of doorways that are gone (the
// registry's own sweep_doorway_registry), and the doorways that still run,
// so that it can say which of them pick up the new build by themselves and
// which need their client restarted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doorway/registry.hpp"
#include "doorway/running_doorways.hpp"
#include "foundation/error.hpp"

namespace korvel {

// One doorway process as the installer reports it.
struct DoorwayReport {
  std::uint32_t pid = 0;
  std::string label;                   // the client it serves, "unknown" without a registration
  std::string state;                   // "current", "stale", "refreshing", "other_user", ...
  bool capable = false;                // its build refreshes itself
  std::optional<std::string> refresh;  // its last deferred refresh, "state: reason"
  std::string description;             // the one-line advice shown for it
};

// The installer's view of an inspection; an error when the doorways were
// not inspected (the process table could not be read).
Result<std::vector<DoorwayReport>> doorway_reports(const DoorwayInspection& inspection);
// doorway_reports of inspect_running_doorways(installed).
Result<std::vector<DoorwayReport>> running_doorway_reports(const std::filesystem::path& installed);

}  // namespace korvel
