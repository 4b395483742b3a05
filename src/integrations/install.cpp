/*
 * Runs `korvel install`. install_client validates the client, gets a plan from install_plan, and
 * either prints the plan or carries it out. cmd_install then sweeps the doorway registry and
 * prints doorway_notes for the doorways still running. carry_out checks every target before it
 * writes anything, then creates the mirror directory, writes, removes, and records the integration
 * last, so the record is made only after every file step succeeded.
 */
#include "integrations/install.hpp"

#include <unistd.h>

#include <cerrno>

#include "clients/client_files.hpp"
#include "clients/integration_records.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/client_file_writer.hpp"
#include "integrations/install_plan.hpp"
#include "platform/standard_output.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

constexpr std::string_view kOthersNote = "(other entries of this file are kept and not shown)";

void print_listing(const InstallPlan& plan, std::ostream& out) {
  out << "DRY RUN — nothing written. `korvel install` would create:\n\n";
  out << "directory " << plan.directory.string() << "\n";
  for (const PlannedWrite& w : plan.writes) {
    // Only the shown part is printed, never the full contents, with a note when the file keeps
    // other entries.
    out << "--- " << w.path.string() << " ---\n" << w.shown << "\n";
    if (w.others) out << kOthersNote << "\n";
    out << "\n";
  }
  for (const auto& path : plan.removals) out << "remove " << path.string() << "\n";
}

Status carry_out(const InstallRequest& request, const InstallPlan& plan, std::ostream& out) {
  // All writes and removals pass check_client_target before the first change, so a refused target
  // leaves every file untouched. A failure after this point stops with the earlier steps already
  // done.
  for (const PlannedWrite& w : plan.writes)
    if (auto ok = check_client_target(request.home, w.path); !ok) return ok;
  for (const auto& path : plan.removals)
    if (auto ok = check_client_target(request.home, path); !ok) return ok;

  if (auto made = create_dir_all(plan.directory, 0777); !made) return made;
  if (!request.quiet) out << "created " << plan.directory.string() << "\n";
  for (const PlannedWrite& w : plan.writes) {
    if (auto ok = write_client_file(w.path, w.contents, w.mode); !ok) return ok;
    if (!request.quiet) out << "wrote " << w.path.string() << "\n";
  }
  for (const auto& path : plan.removals) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_to_error());
    if (!request.quiet) out << "removed " << path.string() << "\n";
  }
  if (auto ok = record_integration_state(request.state_home, request.client, "integrated"); !ok) return ok;
  if (!request.quiet) out << plan.summary << "\n";
  return {};
}

// Clears the registry of doorways that are gone, quietly: without
// admission or the registry lock there is no sweep.
void sweep_registry(const std::filesystem::path& state_home) {
  // The admission and the lock stay in these locals until the sweep returns. Failing to get either
  // skips the sweep without an error.
  auto admitted = enter_admission_in(state_home);
  if (!admitted) return;
  auto lock = lock_file_exclusive(doorways_lock_path());
  if (!lock) return;
  sweep_doorway_registry(doorways_dir(state_home));
}

bool note_worthy(const DoorwayReport& d, std::string_view client) {
  // A doorway of another client is left out, as is one already current or run by another user. One
  // labelled "unknown" is kept for any client.
  return (d.label == client || d.label == "unknown") && d.state != "current" && d.state != "other_user";
}

bool refreshes_itself(const DoorwayReport& d) {
  // For example, a capable doorway in state "stale" whose last refresh reads "unsupported: ..."
  // counts as waiting for its client.
  return d.capable && (d.state == "stale" || d.state == "refreshing") &&
         !(d.refresh && d.refresh->starts_with("unsupported"));
}

}  // namespace

Status install_client(const InstallRequest& request, std::ostream& out) {
  // The managed-hook check comes first, so `--managed-hook` with an unknown client reports the
  // flag, not the client.
  if (request.managed_hook && request.client != "codex")
    return std::unexpected(
        CommandError::usage("--managed-hook is only valid for the Codex package integration."));
  if (request.client != "claude-code" && request.client != "codex")
    return std::unexpected(
        CommandError::usage("Unknown client '" + request.client + "' (expected 'claude-code' or 'codex')."));
  InstallTarget target{request.home, request.state_home, request.exe};
  auto plan = request.client == "claude-code"
                  ? plan_claude_code(target)
                  : plan_codex(target, request.managed_hook ? CodexHooks::Managed : CodexHooks::User);
  if (!plan) return std::unexpected(plan.error());
  if (!request.dry_run) return carry_out(request, *plan, out);
  // A dry run prints the listing even when quiet; quiet only drops the summary.
  print_listing(*plan, out);
  if (!request.quiet) out << plan->summary << "\n";
  return {};
}

Status cmd_install(const cmd::Install& command) {
  std::filesystem::path home = user_home();
  if (home.empty()) return std::unexpected(CommandError::other("cannot determine the home directory"));
  auto exe = own_executable("cannot locate the korvel binary");
  if (!exe) return std::unexpected(exe.error());
  const std::filesystem::path state_home = korvel_home();
  InstallRequest request{
      command.target, command.dry_run, command.managed_hook, false, home, state_home, *exe};
  if (auto ok = install_client(request, standard_output()); !ok) return ok;
  if (command.dry_run) return {};
  // The sweep clears the records of doorways that are gone before the still running ones are
  // inspected for the notes.
  sweep_registry(state_home);
  for (const std::string& note : doorway_notes(command.target, running_doorway_reports(*exe)))
    standard_output() << note << "\n";
  return {};
}

std::vector<std::string> doorway_notes(std::string_view client,
                                       const Result<std::vector<DoorwayReport>>& inspected) {
  if (!inspected)
    return {
        "note: running Korvel doorways could not be inspected (the process table could not be read); a doorway open before this installation keeps running the previous build until its client restarts it"};
  std::vector<const DoorwayReport*> refreshing, waiting;
  for (const DoorwayReport& d : *inspected)
    if (note_worthy(d, client)) (refreshes_itself(d) ? refreshing : waiting).push_back(&d);
  std::vector<std::string> notes;
  if (!refreshing.empty()) {
    std::string pids;
    // The first pid gets no prefix because the message already opens "(pid ": pids 12 and 34 give
    // "(pid 12, pid 34)".
    for (const DoorwayReport* d : refreshing) pids += (pids.empty() ? "" : ", pid ") + std::to_string(d->pid);
    notes.push_back(
        "note: " + std::to_string(refreshing.size()) +
        " Korvel doorway(s) refresh themselves to this build at their next idle moment, no restart needed (pid " +
        pids + ")");
  }
  if (!waiting.empty()) {
    notes.push_back(
        "note: " + std::to_string(waiting.size()) +
        " Korvel doorway(s) keep running what they were started from until their client restarts them:");
    // The description names other processes and users.
    for (const DoorwayReport* d : waiting) notes.push_back("  " + display_text(d->description));
  }
  return notes;
}

}  // namespace korvel
