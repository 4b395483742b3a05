// Whether a session's own transcript reached its channels: the publication
// state read from its hook-sync record and the service cooldown, as the
// text line and JSON object of `status`; the JSON form of a cooldown that
// `sync` prints too; and the transcript probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service_state.hpp"
#include "platform/fs.hpp"
#include "session/trigger_state.hpp"
#include "util/json.hpp"

namespace korvel {

// What is happening to a session's owed work right now.
enum class ActivityClass { Delayed, Running, Claimed, Owed, Idle };

// One session's record and the cooldown record, read once, at `now`.
struct PublicationInput {
  TriggerState trigger;
  std::string_view word;             // "not_joined", "blocked", "pending" or "published"
  std::optional<Cooldown> cooldown;  // cooldown.json as read, in force or not
  double now = 0;
};

// "not_joined" without links; else "blocked" (pending and last outcome
// "blocked"), "pending" (pending_unix > 0) or "published".
std::string_view publication_word(const TriggerState& trigger, bool linked);
// The first matching class: delayed child still waiting, child running,
// claim still live, work owed (or parked, unless its transcript went
// missing), else idle.
ActivityClass classify_trigger_state(const TriggerState& trigger, double now);
// For "pending" only: the latest of the delayed child's due time, a parked
// record's re-open time and the cooldown's end, among those after now.
std::optional<double> next_attempt_at(const PublicationInput& in);
// The transcript's size and modification time when it is a regular file.
std::optional<RegularFileStat> stat_transcript(const std::filesystem::path& path);

// The "  publication: …" line of status; empty for "not_joined". The stored
// outcome word passes display_text.
std::string publication_line(const PublicationInput& in);
// The `publication` object of `status --json` (keys sorted).
Json publication_json(const PublicationInput& in, const std::filesystem::path& transcript_path);
// {consecutive, since (UTC), source, status, until (UTC), until_unix}.
Json cooldown_json(const Cooldown& cooldown);
// The cooldown when its end lies after now.
std::optional<Cooldown> cooldown_in_force(const std::optional<Cooldown>& cooldown, double now);

}  // namespace korvel
