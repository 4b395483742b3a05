// What can be read about another process of the same user: its environment
// and the executable it runs. Both answer nothing when the system will not
// tell (another user's process, one that is gone, no permission).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The process's environment strings ("NAME=value"), in order; nullopt when
// they cannot be read.
std::optional<std::vector<std::string>> process_environment(pid_t pid);

// The path of the executable the process runs; nullopt when it cannot be
// read (macOS: always, the process table's command column holds the path).
std::optional<std::filesystem::path> process_executable(pid_t pid);

}  // namespace korvel
