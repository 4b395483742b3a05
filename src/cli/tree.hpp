// korvel's command tree: every subcommand and argument with its help text.
#pragma once

#include "cli/argparse.hpp"

namespace korvel {

// The tree, built on first use and kept for the life of the process.
const args::Command& cli_command();

// Builds a fresh tree (tests; the program uses cli_command).
args::Command build_cli_command();

// The hidden global identity options' ids.
inline constexpr std::string_view kClientId = "client";
inline constexpr std::string_view kSessionIdId = "session_id";
inline constexpr std::string_view kSessionFileId = "session_file";

}  // namespace korvel
