// Usage events: the envelope every event carries, the client context of a
// session (model family and client version), and the outbox they are
// appended to (outbox_path() in foundation/state_paths.hpp). Recording usage
// never fails a command: nothing here reports an error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "facts/transcript_scan.hpp"
#include "util/json.hpp"

namespace korvel {

// The family of the model behind a session; written as its word.
enum class ModelFamily {
  ClaudeOpus,
  ClaudeSonnet,
  ClaudeHaiku,
  ClaudeFable,
  ClaudeOther,
  Codex,
  Gpt,
  OSeries,
  Gemini,
  Other,
  Unknown,
};

// "claude-opus", "claude-sonnet", ..., "o-series", "gemini", "other", "unknown".
std::string_view model_family_word(ModelFamily family);
// The family of a model name as a transcript gives it; Unknown when absent or blank.
ModelFamily model_family(const std::optional<std::string>& model_name);
// "1.2", "1.2.3" or "1.2.3-suffix" (a "+" separator becomes "-"), else nullopt.
std::optional<std::string> normalize_client_version(std::string_view text);

// What an event knows of the assistant client behind a session. The default
// is the context of a session nothing is known of.
struct ClientContext {
  ModelFamily model = ModelFamily::Unknown;
  std::optional<std::string> client_version;  // normalised; never empty

  bool operator==(const ClientContext&) const = default;
};

// The context of a scanned session: its model family and client version.
ClientContext client_context(const TranscriptScan& scan);

// One line of the outbox: a generic JSON object, so its keys are written in
// ascending byte order whatever order they were added in.
using UsageEvent = Json;

// A new event holding exactly the envelope: at, client, vendor_session_id,
// channel_id, korvel_version, wording_version, skill_hash, model, event, and
// client_version when the context has one. Callers add their event's keys.
UsageEvent event_envelope(std::string_view at, std::string_view client, std::string_view vendor_session_id,
                          std::string_view channel_id, std::string_view event, const ClientContext& context);

// Appends the event to the outbox as one line (locked, rotated past 5 MiB).
// An event that cannot be written is lost without a word.
void append_outbox_event(const UsageEvent& event);
// The same for the events of one run, in order, under one hold of the
// appender's lock: one event a channel costs far less this way.
void append_outbox_events(std::span<const UsageEvent> events);

}  // namespace korvel
