/*
 * Builds the report of doorway processes now running. inspect_running_doorways gathers the process
 * table, the registrations, the image records and facts about the installed program.
 * classify_running_doorways joins each doorway row of this user to its records by pid and start
 * text and gives it a state. describe_running_doorway turns one entry into a sentence with restart
 * advice. Rows of another user are never joined to records.
 */
#include "doorway/running_doorways.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "foundation/state_paths.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// The uid a process-table user column names: ps prints a long name as the
// numeric id, so users are compared by uid where the name resolves.
std::optional<uid_t> user_id(const std::string& user) {
  // A column made only of digits is taken as the uid itself. Any other text is looked up in the
  // password database. A failed lookup, an unknown name, or an entry too large for the buffer
  // gives nullopt.
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
  if (!user.empty() && ec == std::errc() && end == user.data() + user.size()) return uid;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

bool same_user(const std::string& a, const std::string& b) {
  // Equal text needs no lookup. Otherwise "501" and the name whose uid is 501 count as the same
  // user, and a name that does not resolve matches only its own text.
  if (a == b) return true;
  auto ua = user_id(a), ub = user_id(b);
  return ua && ub && *ua == *ub;
}

template <typename Record>
const Record* matching(const std::vector<Record>& records, const ProcessEntry& row) {
  for (const Record& r : records)
    if (r.pid == row.pid && r.started == row.lstart) return &r;
  return nullptr;
}

// kUnknownBuild stays unknown even when an installed build is known. With no installed build,
// every known build counts as Stale.
DoorwayState build_state(const std::string& recorded, const std::optional<std::string>& installed) {
  if (recorded == kUnknownBuild) return DoorwayState::BuildUnknown;
  if (installed && recorded == *installed) return DoorwayState::Current;
  return DoorwayState::Stale;
}

// Two labels get advice for their own client. Every other label, "unknown" included, gets the
// combined advice.
std::string restart_advice(const std::string& label) {
  if (label == "claude-code") return "reopen the Claude Code session it serves";
  if (label == "codex") return "restart the Codex (ChatGPT) app";
  return "restart the Codex (ChatGPT) app and reopen the Claude Code sessions that were open before the installation";
}

}  // namespace

std::string_view doorway_state_word(DoorwayState state) {
  switch (state) {
    case DoorwayState::Current:
      return "current";
    case DoorwayState::Stale:
      return "stale";
    case DoorwayState::Refreshing:
      return "refreshing";
    case DoorwayState::OtherUser:
      return "other_user";
    case DoorwayState::Unregistered:
      return "unregistered";
    case DoorwayState::UnregisteredBeforeInstall:
      return "unregistered_before_install";
    case DoorwayState::BuildUnknown:
      return "build_unknown";
  }
  // Reached only for a value outside the enumerators.
  return "other_user";
}

void classify_running_doorways(DoorwayInspection& inspection, const InspectionInputs& inputs) {
  // With no table, or no row for this process, running_doorways is left untouched. This process's
  // row supplies the user that decides which doorways count as mine.
  if (!inputs.rows) return;
  const auto own = std::find_if(inputs.rows->begin(), inputs.rows->end(),
                                [&](const ProcessEntry& row) { return row.pid == inputs.own_pid; });
  if (own == inputs.rows->end()) return;

  std::vector<RunningDoorway> doorways;
  for (const ProcessEntry& row : *inputs.rows) {
    auto program = is_doorway_command(row.command);
    if (!program) continue;
    const bool mine = same_user(row.user, own->user);
    // Another user's row is never matched, so its label stays "unknown" and its state is
    // OtherUser.
    const Registration* reg = mine ? matching(inputs.registrations, row) : nullptr;
    const ImageRecord* image = mine ? matching(inputs.images, row) : nullptr;

    RunningDoorway d;
    d.user = row.user;
    d.label = reg ? reg->label : "unknown";
    d.started = row.lstart;
    d.program = *program;
    // The refresh outcome is kept as "state: reason". describe_running_doorway tests its prefix.
    if (reg && reg->refresh) d.refresh = reg->refresh->state + ": " + reg->refresh->reason;
    d.pid = row.pid;
    d.has_image_record = image != nullptr;
    // With no client_wording recorded, holds_current_wording keeps its default.
    if (reg && reg->client_wording) d.holds_current_wording = *reg->client_wording == CLIENT_WORDING_ID;

    if (!mine) {
      d.state = DoorwayState::OtherUser;
    } else if (image && image->state == "transitioning") {
      d.state = DoorwayState::Refreshing;
    } else if (image) {
      d.state = build_state(image->build_id, inspection.installed_build);
    } else if (reg) {
      d.state = build_state(reg->build_id, inspection.installed_build);
    } else if (row.started && inspection.installed_changed && *inspection.installed_changed > *row.started) {
      d.state = DoorwayState::UnregisteredBeforeInstall;
    } else {
      d.state = DoorwayState::Unregistered;
    }
    doorways.push_back(std::move(d));
  }
  // Entries are ordered by pid; stable_sort keeps table order among equal pids.
  std::stable_sort(doorways.begin(), doorways.end(),
                   [](const RunningDoorway& a, const RunningDoorway& b) { return a.pid < b.pid; });
  inspection.running_doorways = std::move(doorways);
}

DoorwayInspection inspect_running_doorways(const std::filesystem::path& installed_program) {
  DoorwayInspection inspection;
  inspection.installed_path = utf8::sanitize(installed_program.string());
  inspection.installed_build = file_build_id(installed_program);
  inspection.installed_changed = file_change_time(installed_program);
  InspectionInputs inputs;
  inputs.rows = list_processes();
  // A failed table read returns the installed facts with no doorways listed.
  if (!inputs.rows) return inspection;
  inputs.own_pid = static_cast<std::uint32_t>(::getpid());
  inputs.registrations = collect_registrations(doorways_dir());
  inputs.images = read_image_records();
  classify_running_doorways(inspection, inputs);
  return inspection;
}

std::string describe_running_doorway(const RunningDoorway& d) {
  // Every sentence starts with who, pid and start time. The state picks the rest.
  const std::string who = d.label == "unknown" ? "unknown client" : d.label;
  const std::string at = ", pid " + std::to_string(d.pid) + ", started " + d.started + " UTC";
  const std::string head = who + at;
  const std::string advice = restart_advice(d.label);
  switch (d.state) {
    case DoorwayState::Stale:
      // Stale branches on evidence. No image record means this build cannot refresh itself, and a
      // record with no refresh outcome refreshes at idle. An outcome starting "unsupported" needs
      // the advice, and any other outcome is a deferral that is retried.
      if (!d.has_image_record)
        return head + ": runs another build (" + d.program + "), one that cannot refresh itself; " + advice +
               " (once: the doorway that replaces it refreshes itself after later upgrades)";
      if (!d.refresh)
        return head + ": runs another build (" + d.program +
               "); it refreshes itself at its next idle moment, no restart needed";
      if (d.refresh->starts_with("unsupported"))
        return head + ": runs another build and cannot take the installed one (" + *d.refresh + "); " +
               advice;
      return head + ": runs another build; its refresh is deferred (" + *d.refresh +
             ") and retried on its own; if it stays so, " + advice;
    case DoorwayState::Refreshing:
      return head + ": replacing its image with the installed build now";
    case DoorwayState::Unregistered:
      return head + " (after this installation, no registration): not started from this build (" + d.program +
             ")";
    case DoorwayState::UnregisteredBeforeInstall:
      return head +
             " (before this installation, no registration): it predates this release and is likely on a previous build; " +
             advice;
    case DoorwayState::BuildUnknown:
      return head +
             ": its build could not be told (its executable was replaced in the second it started); if it was open before this installation, " +
             advice;
    // Current and OtherUser leave the switch and reach the final return.
    case DoorwayState::Current:
    case DoorwayState::OtherUser:
      break;
  }
  return "another user's (" + d.user + ")" + at + ": not inspected";
}

}  // namespace korvel
