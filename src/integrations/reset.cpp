/*
 * Runs the operator's local reset as a journaled state machine. cmd_reset_local validates the
 * targets, locks the journal, and either creates the first receipt (inventory) or reloads it and
 * runs apply, verify or reopen from its recorded phase. Apply closes admission with a marker,
 * purges state, reinstalls the recorded integrations and verifies, saving the receipt after each
 * phase so an interrupted run resumes. Reopen verifies again under admission and deletes the
 * marker. Every successful run prints the receipt as compact JSON.
 */
#include "integrations/reset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "clients/client_files.hpp"
#include "clients/integration_records.hpp"
#include "clients/integration_state.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "integrations/install.hpp"
#include "integrations/purge_guard.hpp"
#include "integrations/reset_inventory.hpp"
#include "integrations/reset_journal.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/standard_output.hpp"
#include "sync/purge.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace reset_phase;

// Seconds to wait for exclusive admission and for the purge's own waits.
constexpr std::uint64_t kResetWaitSecs = 30;
// Bounds on the output size and run time of the id -un lookup.
constexpr std::size_t kIdOutputCap = 4096;
constexpr double kIdDeadlineSecs = 30;
constexpr std::size_t kResetIdMaxBytes = 128;

std::unexpected<CommandError> failed(CommandError error) { return std::unexpected(std::move(error)); }

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return failed(io_error_to_error(ec));
  return out;
}

// Example: "op-42_a" passes, while "op 42", "a/b" and a 129-byte id fail.
bool valid_reset_id(std::string_view id) {
  if (id.empty() || id.size() > kResetIdMaxBytes) return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-' && c != '_') return false;
  }
  return true;
}

// An absolute canonical directory that the effective user owns.
Status check_home_path(const fs::path& path) {
  constexpr std::string_view kRefusal =
      "home paths must be existing canonical absolute directories owned by the target user";
  // Checked before canonicalizing, so a relative path is refused instead of being resolved against
  // the working directory.
  if (path.empty() || !path.string().starts_with('/')) return refuse(std::string(kRefusal));
  auto canonical = canonical_of(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // The given path must already be canonical; a link in it or a ".." component makes the two
  // differ.
  if (!same_path(*canonical, path)) return refuse(std::string(kRefusal));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno_to_error());
  // The path must be a directory owned by the effective user, not merely one it can read.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return refuse(std::string(kRefusal));
  return {};
}

// The journal must not lie inside the state home it records, and neither it nor its lock may be a
// symbolic link.
Status check_journal_path(const fs::path& journal, const fs::path& state_home) {
  constexpr std::string_view kRefusal =
      "journal must be an absolute regular file outside the erased state home, in an existing canonical directory";
  // A path such as "/" has no relative part and so no file name to write.
  if (!journal.has_relative_path()) return refuse("journal needs a parent directory");
  if (!journal.is_absolute()) return refuse(std::string(kRefusal));
  auto parent = canonical_of(journal.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  const fs::path name = journal.filename();
  if (!same_path(*parent, journal.parent_path()) || path_within(journal, state_home) || name.empty() ||
      name == "." || name == ".." || is_link(journal) || is_link(journal_lock_path(journal)))
    return refuse(std::string(kRefusal));
  return {};
}

// The eleven checks, in order, before anything is read or written; the
// running program's canonical path.
Result<fs::path> check_targets(const cmd::ResetLocal& c) {
  if (::geteuid() == 0) return refuse("run reset-local as the target user, never root");
  auto who = run_for_output("id", {"-un"}, kIdOutputCap, kIdDeadlineSecs);
  // The trimmed output of id -un must equal --user exactly; a failed lookup refuses too.
  if (!who || trim_white_space(*who) != c.user) return refuse("--user must name the current effective user");
  if (!valid_reset_id(c.reset_id))
    return refuse("--reset-id must be a nonempty operator identifier (letters, digits, '-' or '_')");
  for (const fs::path* path : {&c.user_home, &c.state_home})
    if (auto ok = check_home_path(*path); !ok) return std::unexpected(std::move(ok.error()));

  // HOME and the active state home are canonicalized and must equal the given paths, so the flags
  // only confirm what the environment already selects.
  const fs::path own_home = user_home();
  if (own_home.empty()) return refuse("cannot resolve the target user home");
  auto home = canonical_of(own_home);
  if (!home) return std::unexpected(std::move(home.error()));
  auto active = canonical_of(korvel_home());
  if (!active) return std::unexpected(std::move(active.error()));
  if (!same_path(*home, c.user_home) || !same_path(*active, c.state_home))
    return refuse(
        "--user-home must match HOME and --state-home must match the active KORVEL_HOME; no implicit target selection");

  auto exe = own_executable_path("cannot locate the korvel binary");
  if (!exe) return exe;
  PurgeTarget location;
  location.user_home = c.user_home;
  location.state_home = c.state_home;
  location.executable = *exe;
  // Only the location half of the purge guard runs here.
  if (auto ok = check_purge_location(location); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_journal_path(c.journal, c.state_home); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = walk_state_home(c.state_home); !ok) return std::unexpected(std::move(ok.error()));
  return exe;
}

// Everything one run works with.
struct ResetRun {
  ResetTargets targets;
  fs::path journal;
  std::string exe;
  Receipt receipt;

  Status save() const { return write_reset_receipt(journal, receipt); }
  const fs::path& home() const { return targets.state_home; }
  // Signed out means no credentials.json entry of any kind remains in the state home.
  bool signed_out() const { return !exists_as_is(home() / "credentials.json"); }
};

std::optional<std::string> current_lifecycle_text() {
  auto id = read_lifecycle_id();
  return id ? std::optional<std::string>(id->id) : std::nullopt;
}

// The stream is flushed and then checked, so a failed write makes the command fail even though the
// journal was already saved.
Status print_receipt(const Receipt& receipt) {
  standard_output() << receipt_compact_json(receipt) << "\n" << std::flush;
  if (!standard_output()) return failed(CommandError::other("cannot write to standard output"));
  return {};
}

// The marker must be there and be this reset's.
Status check_own_marker(const ResetRun& run) {
  auto marker = read_reset_marker(run.home());
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker != run.targets.reset_id) return refuse("another reset owns admission");
  return {};
}

// Each listed client must be fully integrated (hook, sync hook, MCP and current skill), and each
// unlisted one must not be integrated. For codex the managed hook must also match the receipt.
// Example: a listed client whose skill is stale refuses.
Status verify_integrations(const ResetRun& run) {
  const Receipt& r = run.receipt;
  for (const ClientIntegration& client :
       inspect_client_integration(run.targets.user_home, run.home(), run.exe)) {
    const bool listed = std::find(r.integrated_clients.begin(), r.integrated_clients.end(), client.client) !=
                        r.integrated_clients.end();
    const bool integrated = client.state == kStateIntegrated;
    bool agrees = listed ? integrated && client.hook && client.sync_hook && client.mcp && client.skill_current
                         : !integrated;
    if (client.client == "codex" && client.managed != r.managed_codex_hook) agrees = false;
    if (!agrees) return refuse("integration verification disagrees with inventory for " + client.client);
  }
  return {};
}

// The verified flags are cleared and saved before any check, so a failed verification leaves a
// journal that does not claim success.
Status run_verification(ResetRun& run) {
  Receipt& r = run.receipt;
  r.signed_out = run.signed_out();
  r.application_state_empty = false;
  r.integration_verified = false;
  r.verified_at.reset();
  if (auto ok = run.save(); !ok) return ok;
  if (auto ok = check_running_processes(run.targets, r, run.exe, run.journal); !ok) return ok;
  auto marker = read_reset_marker(run.home());
  if (!marker || *marker != run.targets.reset_id)
    return refuse("the matching reset admission boundary is not closed");
  // The purge must have produced a new lifecycle id: the current id must equal the recorded one
  // and differ from the pre-purge one.
  const auto current = current_lifecycle_text();
  if (!current || current != r.lifecycle_id || r.previous_lifecycle_id == r.lifecycle_id)
    return refuse("lifecycle does not match the completed purge");
  auto managed = classify_managed_codex_hook();
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (*managed != r.managed_codex_hook)
    return refuse("the managed Codex integration changed since inventory");
  auto left = first_application_entry(run.home());
  if (!left) return std::unexpected(std::move(left.error()));
  if (*left) return refuse("application state remains or was recreated: " + **left);
  if (auto ok = verify_integrations(run); !ok) return ok;

  // All four flags, the time and the Verified phase are set together, only after every check has
  // passed.
  r.admission_closed = r.signed_out = r.application_state_empty = r.integration_verified = true;
  r.verified_at = format_utc(now_unix());
  r.phase = std::string(kVerified);
  return run.save();
}

// Closes admission with the marker once the home is proven unchanged.
Status close_admission(ResetRun& run) {
  auto admission = acquire_admission_exclusive(kResetWaitSecs);
  if (!admission) return std::unexpected(std::move(admission.error()));
  if (!*admission) return refuse("admission is busy; nothing removed");
  Receipt& r = run.receipt;
  // On a rerun the marker may already exist, and then it must be this reset's. On a first close,
  // the lifecycle id and inventory digest must be unchanged since inventory, or no marker is
  // written.
  if (reset_in_progress_in(run.home())) {
    if (auto ok = check_own_marker(run); !ok) return ok;
  } else {
    constexpr std::string_view kChanged =
        "state changed since inventory; review and create a new inventory before deletion";
    if (current_lifecycle_text() != r.previous_lifecycle_id) return refuse(std::string(kChanged));
    auto digest = inventory_digest(run.home());
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != r.inventory_digest) return refuse(std::string(kChanged));
    if (auto ok = write_reset_marker(run.home(), run.targets.reset_id); !ok) return ok;
  }
  r.phase = std::string(kClosed);
  r.admission_closed = true;
  return run.save();
}

// Reinstalls each client the inventory recorded and discards the install output. codex gets its
// managed hook only when the inventory had one.
Status repair_integrations(ResetRun& run) {
  if (!run.signed_out()) return refuse("integration repair requires signed out state");
  const Receipt& r = run.receipt;
  std::ostringstream quiet;
  for (const std::string& client : r.integrated_clients) {
    InstallRequest request{
        client,     false,  client == "codex" && r.managed_codex_hook, true, run.targets.user_home,
        run.home(), run.exe};
    if (auto ok = install_client(request, quiet); !ok) return ok;
  }
  run.receipt.phase = std::string(kRepaired);
  return run.save();
}

// Resumes from the saved phase: Inventoried closes admission, Closed purges, Purged repairs, and
// every path ends in verification.
Status apply(ResetRun& run) {
  Receipt& r = run.receipt;
  if (r.phase == kInventoried)
    if (auto ok = close_admission(run); !ok) return ok;
  if (auto ok = check_own_marker(run); !ok) return ok;
  auto drained = wait_invocations_drained();
  if (!drained) return std::unexpected(std::move(drained.error()));
  if (auto ok = check_running_processes(run.targets, r, run.exe, run.journal); !ok) return ok;

  // A phase past Closed that finds application state back in the home falls back to Closed, so the
  // purge runs again. This happens only while the lifecycle is unchanged.
  if (r.phase == kPurged || r.phase == kRepaired || r.phase == kVerified) {
    auto left = first_application_entry(run.home());
    if (!left) return std::unexpected(std::move(left.error()));
    if (*left) {
      if (current_lifecycle_text() != r.lifecycle_id)
        return refuse("lifecycle changed behind the closed reset boundary");
      r.phase = std::string(kClosed);
      r.signed_out = run.signed_out();
      r.application_state_empty = false;
      r.verified_at.reset();
      if (auto ok = run.save(); !ok) return ok;
    }
  }
  if (r.phase == kClosed) {
    auto purged = purge_local_state(run.home(), kResetWaitSecs);
    if (!purged) return std::unexpected(std::move(purged.error()));
    // Records the lifecycle id present after the purge; verification later compares against it.
    r.lifecycle_id = current_lifecycle_text();
    r.phase = std::string(kPurged);
    if (auto ok = run.save(); !ok) return ok;
  }
  if (r.phase == kPurged)
    if (auto ok = repair_integrations(run); !ok) return ok;
  return run_verification(run);
}

Status reopen(ResetRun& run) {
  Receipt& r = run.receipt;
  const bool marker = reset_in_progress_in(run.home());
  // Already Reopened: this only checks that no marker is back and the lifecycle is unchanged, so
  // repeating reopen changes nothing.
  if (r.phase == kReopened) {
    if (marker || current_lifecycle_text() != r.lifecycle_id)
      return refuse("completed reset no longer matches the lifecycle");
    return {};
  }
  // With the marker present, verification runs under exclusive admission before the marker is
  // unlinked and its directory synced. Without it, only the lifecycle must still match.
  if (marker) {
    auto admission = acquire_admission_exclusive(kResetWaitSecs);
    if (!admission) return std::unexpected(std::move(admission.error()));
    if (!*admission) return refuse("admission is busy; reset remains closed");
    if (auto ok = run_verification(run); !ok) return ok;
    if (::unlink(reset_marker_path(run.home()).c_str()) != 0) return failed(errno_to_error());
    fsync_parent_dir(reset_marker_path(run.home()));
  } else if (current_lifecycle_text() != r.lifecycle_id) {
    return refuse("lifecycle changed before reopen receipt");
  }
  r.phase = std::string(kReopened);
  r.admission_closed = false;
  return run.save();
}

Status run_mode(ResetMode mode, ResetRun& run) {
  switch (mode) {
    // Inventory replaces the receipt wholesale and saves it; the other modes work on the loaded
    // receipt.
    case ResetMode::Inventory: {
      auto fresh = inventory_state_home(run.targets, run.exe);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      run.receipt = std::move(*fresh);
      return run.save();
    }
    case ResetMode::Apply:
      return apply(run);
    case ResetMode::Verify:
      return run_verification(run);
    case ResetMode::Reopen:
      return reopen(run);
  }
  return {};
}

}  // namespace

Status cmd_reset_local(const cmd::ResetLocal& c) {
  auto exe_path = check_targets(c);
  if (!exe_path) return std::unexpected(std::move(exe_path.error()));

  // The journal lock is taken after every target check and before the journal is read or written.
  auto lock = lock_file_exclusive(journal_lock_path(c.journal));
  if (!lock) return std::unexpected(std::move(lock.error()));
  ResetRun run{
      {c.user, c.user_home, c.state_home, c.reset_id}, c.journal, utf8::sanitize(exe_path->string()), {}};

  struct stat st {};
  // A missing journal allows only Inventory. The binding of the new receipt to the targets is
  // checked after it is made.
  if (::stat(c.journal.c_str(), &st) != 0) {
    if (c.mode != ResetMode::Inventory) return refuse("inventory is required before apply/verify/reopen");
    if (auto ok = run_mode(c.mode, run); !ok) return ok;
    if (auto ok = check_receipt_binding(run.receipt, run.targets); !ok) return ok;
    return print_receipt(run.receipt);
  }
  auto text = read_file(c.journal);
  if (!text) return std::unexpected(std::move(text.error().error));
  auto receipt = parse_receipt(*text);
  if (!receipt) return refuse("invalid reset journal: " + receipt.error());
  run.receipt = std::move(*receipt);
  // An existing journal must be bound to these targets, and its phase must accept the requested
  // mode, before any mode runs.
  if (auto ok = check_receipt_binding(run.receipt, run.targets); !ok) return ok;
  if (auto ok = check_mode_accepts(c.mode, run.receipt.phase); !ok) return ok;
  if (auto ok = run_mode(c.mode, run); !ok) return ok;
  return print_receipt(run.receipt);
}

}  // namespace korvel
