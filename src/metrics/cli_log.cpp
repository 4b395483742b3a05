/*
 * Builds the JSON record of one CLI invocation and appends it as one line to the CLI log.
 * cli_record takes the timestamp as a parameter, and record_cli_invocation supplies the current
 * unix time and the log path.
 */
#include "metrics/cli_log.hpp"

#include "build_settings.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"

namespace korvel {
Json cli_record(std::span<const std::string> words, bool identity, std::string_view outcome,
                std::uint64_t duration_ms, std::uint32_t exit_code, double ts) {
  // The command is the words joined by single spaces, with none leading or trailing: {"sync",
  // "--all"} gives "sync --all", and an empty span gives "".
  std::string command;
  for (const auto& w : words) {
    if (!command.empty()) command += ' ';
    command += w;
  }
  Json record = Json::object();
  record["ts"] = ts;
  record["version"] = build::kVersion;
  record["os"] = "macos";
  record["command"] = command;
  record["identity"] = identity;
  record["outcome"] = outcome;
  record["duration_ms"] = duration_ms;
  record["exit_code"] = exit_code;
  return record;
}

void record_cli_invocation(std::span<const std::string> words, bool identity, std::string_view outcome,
                           std::uint64_t duration_ms, std::uint32_t exit_code) {
  append_jsonl(cli_log_path(), cli_record(words, identity, outcome, duration_ms, exit_code, now_unix()));
}

}  // namespace korvel
