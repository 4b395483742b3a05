// What the process table says about a process, our own executable, and
// starting detached children.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

namespace korvel {

// Start time of the process with this pid, in whole unix seconds, or
// nullopt when the process table has no complete answer (no such process,
// not readable). Two calls for the same living process give the same value.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// True while a process with this pid exists (also one of another user).
bool process_exists(pid_t pid);

// The running program's own executable, or nullopt when it cannot be told.
std::optional<std::filesystem::path> current_executable_path();
// The same resolved to its canonical absolute path (every link followed);
// nullopt when it cannot be found or resolved.
std::optional<std::filesystem::path> canonical_executable_path();

// Environment variables set for a child on top of the inherited ones.
using AddedEnv = std::vector<std::pair<std::string, std::string>>;

// Runs program, found through PATH, with args and the current environment
// plus added_env (which replaces inherited variables of the same names);
// standard input and error on /dev/null, no other descriptor, SIGPIPE at its
// default, waited for by its pid. Its standard output (the first max_bytes
// of it) when it exits with status 0 before deadline_secs; nullopt when it
// cannot be started, fails, or is still running at the deadline (it is then
// killed). The deadline bounds the whole call: output written after the
// child exited (by a descendant holding the pipe) is not waited for.
std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                          std::size_t max_bytes, double deadline_secs,
                                          const AddedEnv& added_env = {});

// Runs program (a path, never looked up on PATH) with args and the current
// environment on the caller's standard streams, and waits for it. Its exit
// status, 128 + the signal number when a signal ended it; the system's error
// when it could not be started.
std::expected<int, std::error_code> run_attached(const std::string& program,
                                                 const std::vector<std::string>& args);

// Starts executable with argv (argv[0] included) and the current environment
// as a detached process: standard streams on /dev/null, no other descriptor,
// a process group of its own but the caller's session, SIGPIPE at its
// default and no signal blocked. Nobody waits for it and it never becomes
// the caller's zombie: a short-lived intermediate process starts it and is
// reaped before this returns. The error is the system's when the child
// could not be started (a missing or non-executable file, fork failure).
std::expected<void, std::error_code> spawn_detached(const std::string& executable,
                                                    const std::vector<std::string>& argv);

// A child started with pipes to its standard input and output, standard
// error on /dev/null, in a process group of its own (group id = its pid).
// The ends held here are close-on-exec and non-blocking (a failure to set
// the mode is ignored).
struct GroupChild {
  pid_t pid = -1;
  UniqueFd input;   // the child's standard input
  UniqueFd output;  // the child's standard output
};
// Starts program (a path; also argument zero) with args, the current
// environment and working directory, no other descriptor, no signal
// blocked and SIGPIPE at its default; the system's error when it cannot.
std::expected<GroupChild, std::error_code> spawn_group_child(const std::string& program,
                                                             const std::vector<std::string>& args);
// Whether the child has exited, without waiting and without reaping it
// (so its process group stays); the system's error when it cannot be told.
std::expected<bool, std::error_code> child_has_exited(pid_t pid);
// SIGKILL to every process of the group; errors ignored.
void kill_process_group(pid_t group);
// How a reaped child ended.
struct ChildEnd {
  bool signaled = false;
  int status = 0;  // the exit status, or the signal number
};
// Waits for and reaps the child (interruptions retried).
std::expected<ChildEnd, std::error_code> reap_child(pid_t pid);

// Replaces the process image with program, argv[0] given apart from the
// file (argv includes it). The environment, working directory and the
// descriptors without close-on-exec carry over; the new image starts with
// no signal blocked and SIGPIPE at its default. Returns only on failure,
// with the system's error, the calling thread's mask and SIGPIPE's action
// as they were.
std::error_code exec_as(const std::string& program, const std::vector<std::string>& argv);

}  // namespace korvel
