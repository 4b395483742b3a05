// Which doorways run on this machine, and on which build: the process
// table combined with the registry's records, for install and doctor.
// The inspection reads and never removes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorway/process_table.hpp"
#include "doorway/registry.hpp"

namespace korvel {

enum class DoorwayState {
  Current,
  Stale,
  Refreshing,
  OtherUser,
  Unregistered,
  UnregisteredBeforeInstall,
  BuildUnknown
};

// "current", "stale", "refreshing", "other_user", "unregistered",
// "unregistered_before_install", "build_unknown".
std::string_view doorway_state_word(DoorwayState state);

struct RunningDoorway {
  std::string user;
  std::string label;  // "unknown" without a registration
  std::string started;
  std::string program;                   // the command line's first word
  std::optional<std::string> refresh{};  // "state: reason" of the registration's last refresh
  DoorwayState state = DoorwayState::Unregistered;
  std::uint32_t pid = 0;
  bool has_image_record = false;  // its build refreshes itself
  std::optional<bool> holds_current_wording{};
};

struct DoorwayInspection {
  std::string installed_path;
  std::optional<std::string> installed_build{};
  std::optional<double> installed_changed{};
  // Absent when the table could not be read or did not list this process.
  std::optional<std::vector<RunningDoorway>> running_doorways{};
};

// What one inspection reads besides the installed file.
struct InspectionInputs {
  std::optional<std::vector<ProcessEntry>> rows;
  std::uint32_t own_pid = 0;
  std::vector<Registration> registrations;
  std::vector<ImageRecord> images;
};

// Classifies the rows' doorways against the installed build; sorted by pid.
void classify_running_doorways(DoorwayInspection& inspection, const InspectionInputs& inputs);
// The installed program, the process table and the state home's records.
DoorwayInspection inspect_running_doorways(const std::filesystem::path& installed_program);
// One line of advice for a doorway that is not current.
std::string describe_running_doorway(const RunningDoorway& doorway);

}  // namespace korvel
