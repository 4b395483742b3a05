/*
 * Turns an inspection of running doorways into the installer's reports, one per running doorway in
 * inspection order, each with its state as a word and its advice line. An inspection without a
 * process table becomes an error.
 */
#include "integrations/doorway_registry.hpp"

namespace korvel {

Result<std::vector<DoorwayReport>> doorway_reports(const DoorwayInspection& inspection) {
  if (!inspection.running_doorways)
    return std::unexpected(CommandError::other("the process table could not be read"));
  std::vector<DoorwayReport> reports;
  for (const RunningDoorway& d : *inspection.running_doorways)
    reports.push_back(DoorwayReport{d.pid, d.label, std::string(doorway_state_word(d.state)),
                                    d.has_image_record, d.refresh, describe_running_doorway(d)});
  return reports;
}

Result<std::vector<DoorwayReport>> running_doorway_reports(const std::filesystem::path& installed) {
  return doorway_reports(inspect_running_doorways(installed));
}

}  // namespace korvel
