// The process table as ps prints it, doorway command lines, and the build
// identity of a program file or of the running image.
//
// A process is known across the system by its pid together with its start
// text (the table's five start-time words, whole seconds): records store and
// compare that text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One row of the process table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string user;               // as the table prints it (a long name prints as a uid)
  std::string lstart;             // the five start-time words joined by single spaces
  std::optional<double> started;  // lstart read as UTC, whole unix seconds
  std::string command;            // the rest of the row, trimmed
};

inline constexpr std::string_view kDefaultPsPath = "/bin/ps";
// The columns the doorway, the sweep and the inspection ask for.
inline constexpr std::string_view kDoorwayPsFormat = "pid=,user=,lstart=,command=";
// The value a build identity takes when it cannot be established.
inline constexpr std::string_view kUnknownBuild = "unknown";

// One row of `ps -o pid=,user=,lstart=,...`, or nullopt when it does not fit.
std::optional<ProcessEntry> parse_ps_line(std::string_view line);
// The rows ps prints, each parsed, for `ps -axww -o format` in LC_ALL=C and
// TZ=UTC; nullopt when ps cannot be run or fails. The path is a parameter
// only so tests can hand it a stand-in.
std::optional<std::vector<ProcessEntry>> list_processes(
    std::string_view format = kDoorwayPsFormat, const std::string& ps_path = std::string(kDefaultPsPath));
// The program path (first word) when the command line runs `korvel mcp`.
std::optional<std::string> is_doorway_command(std::string_view command);
// SHA-256 of the file's bytes in lower-case hex; nullopt when unreadable.
std::optional<std::string> file_build_id(const std::filesystem::path& path);
// The build of the image a process started at `started` runs from
// executable: its file_build_id only when it started strictly after the
// file last changed, else "unknown".
std::string own_build_identity(const std::filesystem::path& executable, std::optional<double> started);
// The file's status-change time in unix seconds (links followed).
std::optional<double> file_change_time(const std::filesystem::path& path);

}  // namespace korvel
