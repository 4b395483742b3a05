// What the process table says about a process, and our own executable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel {

// Start time of the process with this pid, in whole unix seconds, or
// nullopt when the process table has no complete answer (no such process,
// not readable). Two calls for the same living process give the same value.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// True while a process with this pid exists (also one of another user).
bool process_exists(pid_t pid);

// The running program's own executable, or nullopt when it cannot be told.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace korvel
