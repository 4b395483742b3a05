// What the operator reset examines before and while it empties a state
// home: the walk that refuses links and special files, the inventory that
// fills a new journal, the digest that shows whether the home changed, the
// korvel processes that still use it, the package-managed Codex hook, and
// the application state left after a purge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "integrations/reset_journal.hpp"
#include "util/digest.hpp"

namespace korvel {

// The process table columns the scan reads: the user by uid, since a long
// login name prints as a number and would match no name.
inline constexpr std::string_view kResetPsFormat = "pid=,uid=,lstart=,comm=";

// Every entry at or below path by lstat, in listing order: Usage "reset
// refuses symlink <path>" for a link, "reset refuses non-regular state
// entries" for anything but a directory or regular file.
Status walk_state_home(const std::filesystem::path& path);

// A new journal record in phase "inventoried" for the targets (whose state
// home is the active one); exe is the running program's canonical path.
// Writes nothing.
Result<Receipt> inventory_state_home(const ResetTargets& targets, std::string_view exe);

// SHA-256 in hex over every entry's relative path and every file's bytes,
// directories in byte order of their names, leaving out locks, lifecycle,
// sync.lock and sync.lock.holder.json at the top.
Result<std::string> inventory_digest(const std::filesystem::path& state_home);
// The recursive step: the entries of dir (below root) into digest.
Status list_dir_sorted(const std::filesystem::path& root, const std::filesystem::path& dir, Hasher& digest);

// The korvel processes of this user (by uid; this process left out) whose
// environment names the target state home, with the build each runs.
Result<std::vector<RunningProcess>> scan_korvel_processes(const ResetTargets& targets, std::string_view exe);

// Scans into receipt.running_processes. When a process is not on the
// current build: drops the verification ("verified" falls back to
// "repaired"), writes the journal, and refuses naming their pids.
Status check_running_processes(const ResetTargets& targets, Receipt& receipt, std::string_view exe,
                               const std::filesystem::path& journal);

// Whether the package's managed Codex requirements file is in place; Usage
// when the file holds korvel's Codex hooks without the package header.
Result<bool> classify_managed_codex_hook();

// The first top-level name that is application state (not bookkeeping,
// not integration.json, not an empty mirror), or nullopt.
Result<std::optional<std::string>> first_application_entry(const std::filesystem::path& state_home);

}  // namespace korvel
