// log/cli.jsonl: one line per recorded command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel {

// The record's object: command, duration_ms, exit_code, identity, os,
// outcome, ts (unix seconds with fraction) and version.
Json cli_record(std::span<const std::string> words, bool identity, std::string_view outcome,
                std::uint64_t duration_ms, std::uint32_t exit_code, double ts);

// Appends one record to cli_log_path(); failures are dropped.
void record_cli_invocation(std::span<const std::string> words, bool identity, std::string_view outcome,
                           std::uint64_t duration_ms, std::uint32_t exit_code);

}  // namespace korvel
