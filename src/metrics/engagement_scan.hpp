// The engagement scanner: turns what one session's transcript scan shows of
// the assistant's use of korvel, with the maps the doorway served to that
// session, into `action`, `open`, `episode` and `flag` usage events in the
// outbox. Each session's cursor (scan_cursor_path) remembers what was
// reported, so a growing transcript reports each fact once per program
// version; each map reported is marked emitted in the session's served-map
// record. The scanner reports nothing to its caller and never fails a sync.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facts/transcript_scan.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/names.hpp"
#include "metrics/served_maps.hpp"
#include "metrics/usage_event.hpp"

namespace korvel {

// An action's place in its transcript: its record and its block (the call's
// position within the record). No two actions share one.
struct ActionKey {
  std::uint64_t record = 0;
  std::uint64_t block = 0;

  auto operator<=>(const ActionKey&) const = default;
};

// What the scanner reported for one session, keys in this order.
struct ScanCursor {
  std::string korvel_version;        // the program that wrote it; "" when empty
  std::vector<ActionKey> actions;    // actions whose `action` event went out
  std::vector<std::uint64_t> turns;  // turns whose `episode` or `flag` went out
  std::vector<ActionKey> paired;     // doorway actions paired with a map; never read back
  bool pending = false;              // the last scan held back an open turn, or was cut short

  bool operator==(const ScanCursor&) const = default;
};

// A doorway action pairs with a map served from this long before its time
// to this long after it, both ends included.
inline constexpr double kPairBeforeSecs = 5;
inline constexpr double kPairAfterSecs = 120;
// A mirror read counts the map served up to this long after its time.
inline constexpr std::int64_t kListedPathMarginSecs = 1;
inline constexpr double kDefaultUnmatchedSecs = 600;
inline constexpr std::int64_t kDefaultIdleSecs = 900;

// The cursor as pretty JSON (each pair's numbers on lines of their own), no
// final newline.
std::string encode_scan_cursor(const ScanCursor& cursor);
// Missing keys read as empty and unknown keys are ignored; a text of another
// shape (a repeated key included) is unusable.
[[nodiscard]] std::expected<ScanCursor, std::string> parse_scan_cursor(std::string_view text);
// The cursor at path; nullopt when missing, unreadable or unusable (the
// scan starts over).
std::optional<ScanCursor> read_scan_cursor(const std::filesystem::path& path);

// KORVEL_METRICS_UNMATCHED_SECS as a decimal number (sign and exponent
// allowed), read at each call; kDefaultUnmatchedSecs when absent or not a
// number as a whole. No range check.
double unmatched_window_secs();
// KORVEL_METRICS_IDLE_SECS as a signed decimal integer, read at each call;
// kDefaultIdleSecs when absent or not an integer as a whole.
std::int64_t idle_window_secs();

// The `error_code` of an action's event: a cli action's known verb, a
// known tool name, "mcp__korvel__open" for any korvel MCP tool, else "other".
std::string_view action_label(const ToolAction& action);

// Whether a mirror action read a path that the newest map served up to
// kListedPathMarginSecs after it (the later of equal times) had listed.
// False when the action's time is missing or does not parse.
bool listed_path_read(const std::vector<ServedMap>& maps, const ToolAction& action);

// One accepted pairing: indexes into the actions and maps given.
struct MapPairing {
  std::size_t action = 0;
  std::size_t map = 0;

  bool operator==(const MapPairing&) const = default;
};
// Pairs doorway actions (each with a surface and a parsable time) with maps
// not yet emitted of the same surface served within the pairing window. A
// pair is made only when the map is the action's strictly nearest candidate
// and the action the map's; equally near rivals leave both unpaired. In
// order of acceptance: distance, then record, then block.
std::vector<MapPairing> pair_served_maps(const std::vector<const ToolAction*>& actions,
                                         const std::vector<ServedMap>& maps);

// The `open` event of one served map; turn only when it was paired.
UsageEvent open_event(const ServedMap& map, std::string_view client, std::string_view session_id,
                      std::string_view channel_id, std::optional<std::uint64_t> turn,
                      const ClientContext& context);

// Where a scan's events go, and how many it holds before it appends them:
// a large transcript's events are never all in memory at once. Tests
// replace both.
struct EventOutlet {
  std::size_t batch = kJsonlBatchValues;
  std::function<void(std::span<const UsageEvent>)> append = append_outbox_events;
};

// Scans one session at now (unix seconds) for the channel whose sync runs it:
// under the scan lock and then the maps lock, appends the new events (actions,
// paired opens, unmatched opens, episodes, flags, in that order) a batch at a
// time, rewrites the served maps when an open went out, and always rewrites
// the cursor. After each full batch it records what went out (the maps, then
// the cursor, pending), so a scan cut short between two batches leaves a
// cursor that claims only events appended, and the next scan appends the
// rest. A lock that cannot be taken ends it without a trace.
void scan_engagement(const SafeId& client, const SafeId& session_id, std::string_view channel_id,
                     const TranscriptScan& scan, double now, const EventOutlet& outlet = {});
// Whether a session not otherwise scanned needs a scan: its cursor is pending,
// or one of its maps waits to be reported as unmatched. Takes no lock.
bool engagement_scan_due(const SafeId& client, const SafeId& session_id, double now);

}  // namespace korvel
