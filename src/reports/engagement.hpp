// The `engagement` command: per session, how often the doorway was opened
// (log/doorway.jsonl) and how often the assistant called it or read the
// mirror (log/engagement.jsonl). Only the current file of each log is read,
// never its rotated predecessor; nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// One session's counts; opens_served = opens + opens_without_joins =
// opens_mcp + opens_cli, doorway_calls = doorway_calls_mcp +
// doorway_calls_cli, consultations = unprompted + prompted.
struct EngagementCounts {
  std::string client;
  std::string session_id;
  std::uint64_t opens = 0;                // doorway opens that returned a map
  std::uint64_t opens_without_joins = 0;  // every other doorway open
  std::uint64_t opens_served = 0;
  std::uint64_t opens_mcp = 0;  // surface anything but "cli"
  std::uint64_t opens_cli = 0;
  std::uint64_t doorway_calls = 0;  // counted engagement records of kind "doorway"
  std::uint64_t doorway_calls_mcp = 0;
  std::uint64_t doorway_calls_cli = 0;
  std::uint64_t consultations = 0;  // counted engagement records of kind "mirror"
  std::uint64_t unprompted = 0;
  std::uint64_t prompted = 0;
  std::vector<Json> events;  // one item a counted engagement record, by ordinal
};

// The sessions of both logs, ordered by client, then session id (bytes).
// Doorway records count only as objects whose "event" is "open";
// engagement records only as objects whose "event" is "korvel_action", the
// first of each (client, session id, ordinal) in file order.
std::vector<EngagementCounts> count_engagement(const std::filesystem::path& doorway_log,
                                               const std::filesystem::path& engagement_log);

// The table (header, one row a session, totals line) without a final line
// feed, or the "No doorway opens …" message when there are no sessions.
std::string engagement_text(const std::vector<EngagementCounts>& sessions);

// {"doorway_log", "engagement_log", "sessions"}: the paths as text, each
// session with its counters, keys and event items.
Json engagement_json(const std::filesystem::path& doorway_log, const std::filesystem::path& engagement_log,
                     std::vector<EngagementCounts> sessions);

// Counts the state home's logs and prints the text or, with --json, the
// JSON value. Never fails.
Status run_engagement(const cmd::Engagement& command);

}  // namespace korvel
