// What the installer needs of the registry of running doorways (`korvel
// mcp` processes): clearing the records of doorways that are gone, and the
// doorways that still run, so that it can say which of them pick up the new
// build by themselves and which need their client restarted.
//
// This build's doorway does not register itself yet: nothing registers, so
// the sweep has no record to remove and no running doorway can be told
// apart. The functions keep the installer's side in place: the doorway's
// registry and its process-table inspection replace their bodies, and fill
// a DoorwayReport from each doorway they classify.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Removes the records of doorways that no longer run; failures are silent.
// The caller holds admission and the "doorways" registry lock.
void sweep_doorway_registry(const std::filesystem::path& dir);

// The doorway processes running any build of the program, against the
// installed executable; an error when the process table cannot be read.
Result<std::vector<DoorwayReport>> inspect_running_doorways(const std::filesystem::path& installed);

}  // namespace korvel
