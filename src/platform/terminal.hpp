// Reading a secret from the controlling terminal without echo, and whether
// standard output is a terminal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvel {

// Writes the prompt to /dev/tty, reads one line with echo off, restores the
// terminal and returns the line without its line end. SIGINT, SIGTERM or
// SIGQUIT during the read restores the terminal before the signal takes
// its course. A /dev/tty that is not a terminal is read as it is. The
// error is the cause as text.
[[nodiscard]] std::expected<std::string, std::string> read_secret_from_tty(std::string_view prompt);

// True when standard output is a terminal (not a pipe, file or socket).
bool stdout_is_terminal();

}  // namespace korvel
