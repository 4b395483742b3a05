/*
 * Turns one session's transcript scan and its served-map record into usage events, and keeps a
 * per-session cursor so that no fact is reported twice. scan_engagement holds the scan lock and
 * the maps lock. It emits action events for keys not yet in the cursor, open events for maps
 * paired with new doorway actions or past the unmatched window, and episode and flag events for
 * finished turns. After every appended batch the maps and cursor are saved with pending set, so an
 * interrupted scan resumes. engagement_scan_due reads the same files without locks.
 */
#include "metrics/engagement_scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "build_settings.hpp"
#include "foundation/files.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/digest.hpp"
#include "util/json_writer.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

struct ActionKeyHash {
  std::size_t operator()(const ActionKey& k) const {
    // Multiplies record by a fixed constant before xoring in block, so (1,2) and (2,1), which a
    // plain xor would merge, give different values.
    return std::hash<std::uint64_t>{}(k.record * 0x9E3779B97F4A7C15ull ^ k.block);
  }
};

// The key's block is the action's position within its record.
ActionKey key_of(const ToolAction& action) { return {action.record, action.position}; }

std::expected<ActionKey, std::string> parse_action_key(const Json& value) {
  // A non-array fails here with its own message, before StrictFields checks the element count and
  // the two integers.
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a [record, block] pair"));
  StrictFields f(value, "ActionKey", 2, 2);
  ActionKey key;
  key.record = f.integer<std::uint64_t>("record");
  key.block = f.integer<std::uint64_t>("block");
  return f.result(key);
}

std::expected<std::uint64_t, std::string> parse_turn(const Json& value) {
  // A turn must read as an unsigned integer; a string or negative number yields an error for that
  // element.
  if (auto turn = json::as_integer<std::uint64_t>(value)) return *turn;
  return std::unexpected(std::string("invalid type for a turn"));
}

// Writes the keys as an array of [record, block] arrays, which is the form parse_action_key reads
// back.
void write_pairs(JsonWriter& out, std::string_view key, const std::vector<ActionKey>& keys) {
  out.key(key);
  out.begin_array();
  for (const ActionKey& k : keys) {
    out.begin_array();
    out.number(k.record);
    out.number(k.block);
    out.end_array();
  }
  out.end_array();
}

// The whole text as a number, without surrounding spaces; a leading '+' is
// allowed before the digits.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is stripped first; "+-5" is then refused instead
  // of being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails the whole parse: "12s" gives nullopt, not 12.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Flags go into the counts as 0 or 1.
std::uint64_t mark(bool on) { return on ? 1 : 0; }

// What every event of one scan shares.
struct EventSource {
  std::string_view client;
  std::string_view session_id;
  std::string_view channel_id;
  const ClientContext& context;
  std::string scan_time;  // the time of an event whose own is missing

  // Uses the item's own time when it has one, else the scan time, so every event carries a
  // timestamp.
  UsageEvent envelope(const std::optional<std::string>& at, std::string_view event) const {
    return event_envelope(at ? std::string_view(*at) : std::string_view(scan_time), client, session_id,
                          channel_id, event, context);
  }
};

// listed_path_read of the scan's mirror actions, each worked out once.
class ListedReads {
 public:
  // Keeps references to both vectors, which must outlive it. known_ starts at -1 for every action
  // index, meaning not yet worked out.
  ListedReads(const std::vector<ServedMap>& maps, const std::vector<ToolAction>& actions)
      : maps_(maps), actions_(actions), known_(actions.size(), -1) {}

  // With no maps, or for a non-mirror action, the answer is false and nothing is cached. Otherwise
  // the first call caches 1 or 0 and later calls only read it.
  bool of(std::size_t index) {
    if (maps_.empty() || actions_[index].kind != ActionKind::Mirror) return false;
    if (known_[index] < 0) known_[index] = listed_path_read(maps_, actions_[index]) ? 1 : 0;
    return known_[index] == 1;
  }
  // The session's mirror actions of a turn whose path was listed.
  std::uint64_t in_turn(std::uint64_t turn) {
    // The per-turn counts are built once, on the first call, over all actions through of(), so
    // each action's read is still worked out at most once across both methods.
    if (!by_turn_) {
      by_turn_.emplace();
      for (std::size_t i = 0; i < actions_.size(); ++i)
        if (of(i)) ++(*by_turn_)[actions_[i].turn];
    }
    auto found = by_turn_->find(turn);
    return found == by_turn_->end() ? 0 : found->second;
  }

 private:
  const std::vector<ServedMap>& maps_;
  const std::vector<ToolAction>& actions_;
  // -1 unknown, 0 not listed, 1 listed.
  std::vector<signed char> known_;
  std::optional<std::unordered_map<std::uint64_t, std::uint64_t>> by_turn_;
};

UsageEvent action_event(const EventSource& source, const ToolAction& action, bool listed) {
  UsageEvent event = source.envelope(action.at, "action");
  event["kind"] = action_kind_word(action.kind);
  event["record"] = action.record;
  event["block"] = action.position;
  event["turn"] = action.turn;
  Json counts = {{"prompted", mark(action.prompted)}, {"compactions_before", action.compactions}};
  // listed_path is present only in mirror actions' counts, and surface only in doorway actions
  // that have one.
  if (action.kind == ActionKind::Mirror) counts["listed_path"] = mark(listed);
  event["counts"] = std::move(counts);
  if (action.kind == ActionKind::Doorway && action.surface) event["surface"] = *action.surface;
  // Holds the label from action_label, such as "Read", "join" or "other", not an error.
  event["error_code"] = action_label(action);
  return event;
}

UsageEvent episode_event(const EventSource& source, const TurnSummary& turn, std::uint64_t listed_reads) {
  UsageEvent event = source.envelope(turn.at, "episode");
  event["kind"] = action_kind_word(turn.kind);
  if (turn.surface) event["surface"] = *turn.surface;
  event["turn"] = turn.turn;
  event["record"] = turn.record;
  // duration_secs is clamped at zero before the unsigned cast, so -3 reports 0 instead of wrapping
  // to a huge value.
  event["counts"] = {
      {"opened", mark(turn.opened)},
      {"actions", turn.actions},
      {"mirror_reads", turn.mirror_reads},
      {"distinct_files", turn.distinct_files},
      {"listed_path_reads", listed_reads},
      {"prompted", mark(turn.prompted)},
      {"compactions_before", turn.compactions_before},
      {"duration_secs", static_cast<std::uint64_t>(std::max<std::int64_t>(turn.duration_secs, 0))},
  };
  return event;
}

UsageEvent flag_event(const EventSource& source, const AbsenceClaim& flag) {
  UsageEvent event = source.envelope(flag.at, "flag");
  // Absence claims are the only flag kind emitted.
  event["kind"] = "absence_claim";
  event["turn"] = flag.turn;
  event["record"] = flag.record;
  event["counts"] = {{"compactions_before", flag.compactions_before}};
  return event;
}

// The session is idle once its last activity is at least the idle window
// before now (whole seconds); without a parsable last activity it is not.
// Timestamps lie within years 0-9999, so the difference cannot overflow.
bool session_idle(const SessionFacts& facts, double now) {
  if (!facts.last_activity_at) return false;
  auto last = parse_utc_timestamp(*facts.last_activity_at);
  if (!last) return false;
  // A non-finite now counts as 0, and a finite one is clamped to ±1e15 before truncation, so the
  // cast stays defined. Example: last activity at 1000 and now 1900.7 give 1900 - 1000 = 900,
  // which is idle under the default 900-second window.
  const auto whole_now = std::isfinite(now) ? static_cast<std::int64_t>(std::clamp(now, -1e15, 1e15)) : 0;
  return whole_now - *last >= idle_window_secs();
}

// An equal difference counts: with the default 600-second window, a map at ts 100 is old enough at
// now 700.
bool old_enough(const ServedMap& map, double now, double window) { return now - map.ts >= window; }

}  // namespace

std::expected<ScanCursor, std::string> parse_scan_cursor(std::string_view text) {
  // Every key is optional: missing lists read as empty, a missing version as "", and a missing
  // pending as false.
  return parse_record(text, "ScanCursor", [](StrictFields& f) {
    ScanCursor c;
    c.korvel_version = f.text_or("korvel_version", "");
    c.actions = f.list<ActionKey>(f.array_or_none("actions"), parse_action_key);
    c.turns = f.list<std::uint64_t>(f.array_or_none("turns"), parse_turn);
    c.paired = f.list<ActionKey>(f.array_or_none("paired"), parse_action_key);
    c.pending = f.flag_or("pending", false);
    return c;
  });
}

std::optional<ScanCursor> read_scan_cursor(const std::filesystem::path& path) {
  // A cursor that cannot be used starts the session's scan over, as a new
  // version does.
  return or_absent(read_record_file(path, parse_scan_cursor));
}

// Written at every scan and holding every action of the session, the cursor
// goes straight to text rather than through a document of one node a number.
std::string encode_scan_cursor(const ScanCursor& cursor) {
  JsonWriter out(2);
  out.begin_object();
  out.key("korvel_version");
  out.string(cursor.korvel_version);
  write_pairs(out, "actions", cursor.actions);
  out.key("turns");
  out.begin_array();
  for (std::uint64_t turn : cursor.turns) out.number(turn);
  out.end_array();
  write_pairs(out, "paired", cursor.paired);
  out.key("pending");
  out.boolean(cursor.pending);
  out.end_object();
  return out.take();
}

double unmatched_window_secs() {
  // A malformed setting silently falls back: "10m" gives 600. With no range check, a negative
  // value makes every unemitted map already in the past old enough at once.
  auto text = env_setting("KORVEL_METRICS_UNMATCHED_SECS");
  if (!text) return kDefaultUnmatchedSecs;
  return parse_number<double>(*text).value_or(kDefaultUnmatchedSecs);
}

std::int64_t idle_window_secs() {
  auto text = env_setting("KORVEL_METRICS_IDLE_SECS");
  if (!text) return kDefaultIdleSecs;
  // Integers only: from_chars stops at the '.' in "900.5", so the trailing text fails and the
  // default 900 is used.
  return parse_number<std::int64_t>(*text).value_or(kDefaultIdleSecs);
}

std::string_view action_label(const ToolAction& action) {
  static constexpr std::array<std::string_view, 15> kVerbs = {
      "join",   "sync",   "leave",   "login",   "audit",   "status",    "invite",    "whoami",
      "doctor", "mirror", "channel", "session", "install", "workspace", "engagement"};
  static constexpr std::array<std::string_view, 9> kTools = {"Read",  "Grep",  "Glob",  "Bash",        "exec",
                                                             "Skill", "shell", "slash", "exec_command"};
  // A cli action keeps its verb only when the verb is in kVerbs. Any other action is labelled by
  // its tool name when that name is listed.
  if (action.kind == ActionKind::Cli) {
    if (action.verb && std::ranges::find(kVerbs, *action.verb) != kVerbs.end()) return *action.verb;
    return "other";
  }
  if (std::ranges::find(kTools, action.tool) != kTools.end()) return action.tool;
  // Every tool name with the korvel MCP prefix shares this one label, so "mcp__korvel__foo" also
  // reports as mcp__korvel__open.
  if (action.tool.starts_with("mcp__korvel__")) return "mcp__korvel__open";
  return "other";
}

bool listed_path_read(const std::vector<ServedMap>& maps, const ToolAction& action) {
  if (!action.at) return false;
  auto at = parse_utc_timestamp(*action.at);
  if (!at) return false;
  // The limit is the action's whole-second time plus the margin: an action at 100 counts maps
  // served up to 101.
  const auto limit = static_cast<double>(*at + kListedPathMarginSecs);
  const ServedMap* newest = nullptr;
  for (const ServedMap& map : maps)
    if (map.ts <= limit && (!newest || map.ts >= newest->ts)) newest = &map;
  if (!newest) return false;
  return std::ranges::any_of(action.paths, [&](const std::string& path) {
    // Each path the action touched is hashed with SHA-256 and looked up among the chosen map's
    // path hashes; one match is enough.
    return std::ranges::find(newest->path_hashes, sha256_hex(path)) != newest->path_hashes.end();
  });
}

std::vector<MapPairing> pair_served_maps(const std::vector<const ToolAction*>& actions,
                                         const std::vector<ServedMap>& maps) {
  struct Candidate {
    double delta;
    ActionKey key;
    MapPairing pair;
  };
  std::vector<Candidate> candidates;
  // Nothing is done when there are no maps. Actions without a surface or a parsable time are
  // skipped, as are maps already emitted or of another surface.
  for (std::size_t i = 0; i < actions.size() && !maps.empty(); ++i) {
    const ToolAction& action = *actions[i];
    if (action.kind != ActionKind::Doorway || !action.surface || !action.at) continue;
    auto at = parse_utc_timestamp(*action.at);
    if (!at) continue;
    const auto t = static_cast<double>(*at);
    for (std::size_t j = 0; j < maps.size(); ++j) {
      const ServedMap& map = maps[j];
      if (map.emitted || map.surface != *action.surface) continue;
      // The window is asymmetric: for an action at t = 100, maps served from 95 to 220 are
      // candidates, and one at 94.9 or 220.1 is not.
      if (map.ts >= t - kPairBeforeSecs && map.ts <= t + kPairAfterSecs)
        candidates.push_back({std::abs(map.ts - t), key_of(action), {i, j}});
    }
  }
  // The order set here is the order of the output, which is distance first, then the action's
  // record and block.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.delta != b.delta) return a.delta < b.delta;
    return a.key < b.key;
  });

  // The nearest distance of each action and map, and how many candidates
  // share it: a pair holds only where both sides have one nearest.
  struct Nearest {
    double delta = std::numeric_limits<double>::infinity();
    int count = 0;
    void add(double d) {
      if (d < delta) {
        delta = d;
        count = 1;
      } else if (d == delta) {
        ++count;
      }
    }
    bool alone_at(double d) const { return d == delta && count == 1; }
  };
  std::vector<Nearest> by_action(actions.size()), by_map(maps.size());
  // Example: an action at 100 with maps at 98 and 102 has two candidates at delta 2. Its count is
  // therefore 2, and neither map pairs with it, even if neither map has any other candidate.
  for (const Candidate& c : candidates) {
    by_action[c.pair.action].add(c.delta);
    by_map[c.pair.map].add(c.delta);
  }
  std::vector<MapPairing> out;
  // A candidate is accepted only if it is the single nearest for both its action and its map. Each
  // side has at most one such candidate, so no action or map appears twice in the output.
  for (const Candidate& c : candidates)
    if (by_action[c.pair.action].alone_at(c.delta) && by_map[c.pair.map].alone_at(c.delta))
      out.push_back(c.pair);
  return out;
}

UsageEvent open_event(const ServedMap& map, std::string_view client, std::string_view session_id,
                      std::string_view channel_id, std::optional<std::uint64_t> turn,
                      const ClientContext& context) {
  // The event's time is the map's serve time to the millisecond, not the scan time.
  UsageEvent event =
      event_envelope(format_utc_millis(map.ts), client, session_id, channel_id, "open", context);
  event["surface"] = map.surface;
  if (turn) event["turn"] = *turn;
  event["counts"] = {{"channels", map.channels},
                     {"sessions", map.sessions},
                     {"bytes", map.bytes},
                     {"new_activity", map.new_activity}};
  return event;
}

void scan_engagement(const SafeId& client, const SafeId& session_id, std::string_view channel_id,
                     const TranscriptScan& scan, double now, const EventOutlet& outlet) {
  const ClientContext context = client_context(scan);
  const auto cursor_file = scan_cursor_path(client, session_id);
  const auto maps_file = served_maps_path(client, session_id);
  // Scan lock first, then the maps lock; both are held to the end and
  // released in the other order.
  auto scan_lock = lock_file_exclusive(dir_lock_path(scan_cursors_dir()));
  // If either lock cannot be taken, the scan returns having written nothing.
  if (!scan_lock) return;
  auto maps_lock = lock_file_exclusive(dir_lock_path(served_maps_dir()));
  if (!maps_lock) return;

  ScanCursor cursor = read_scan_cursor(cursor_file).value_or(ScanCursor{});
  // A missing or unusable cursor starts empty, and one written by another version is replaced, so
  // every fact is reported again under this version.
  if (cursor.korvel_version != build::kVersion) cursor = ScanCursor{build::kVersion, {}, {}, {}, false};
  ServedMaps served{read_served_maps(maps_file)};
  std::vector<ServedMap>& maps = served.maps;
  const EventSource source{client.str(), session_id.str(), channel_id, context, format_utc(now)};
  // listed borrows maps and scan.actions by reference; both live until the function returns.
  ListedReads listed(maps, scan.actions);

  // What an event reports goes into the cursor or the maps before the event
  // is added, so that what is recorded after a batch is what it appended.
  // Metrics never fail the caller: a map record or cursor left unwritten
  // only makes the next scan report these events again.
  bool maps_changed = false;
  auto record = [&] {
    // Write failures are ignored. The maps file is rewritten only after an open changed it, but
    // the cursor is rewritten every time.
    if (maps_changed) (void)write_served_maps(maps_file, served);
    maps_changed = false;
    (void)write_file_atomic(cursor_file, encode_scan_cursor(cursor), 0600);
  };
  JsonlBatches events(outlet.batch, outlet.append);
  auto emit = [&](UsageEvent event) {
    // When add reports that a batch went out, the cursor is saved with pending true. The old value
    // is then restored, so the end of the scan decides the final pending.
    if (!events.add(std::move(event))) return;
    // Cut short before the last batch, the scan is not over.
    const bool pending = std::exchange(cursor.pending, true);
    record();
    cursor.pending = pending;
  };

  // New actions, in transcript order.
  std::unordered_set<ActionKey, ActionKeyHash> reported(cursor.actions.begin(), cursor.actions.end());
  std::vector<const ToolAction*> fresh;
  for (std::size_t i = 0; i < scan.actions.size(); ++i) {
    const ToolAction& action = scan.actions[i];
    // insert fails for a key that is already reported, so an action from an earlier scan, or a
    // repeated key in this one, emits nothing.
    if (!reported.insert(key_of(action)).second) continue;
    // The key joins the cursor before emit, so a batch save triggered by this very event already
    // claims it.
    cursor.actions.push_back(key_of(action));
    fresh.push_back(&action);
    emit(action_event(source, action, listed.of(i)));
  }

  // Opens: the maps paired with this scan's doorway actions, then those
  // that waited out the unmatched window.
  for (const MapPairing& pair : pair_served_maps(fresh, maps)) {
    const ToolAction& action = *fresh[pair.action];
    // The map is marked emitted before its event goes out, so a batch save right after it records
    // the map as reported.
    maps[pair.map].emitted = maps_changed = true;
    cursor.paired.push_back(key_of(action));
    emit(open_event(maps[pair.map], source.client, source.session_id, channel_id, action.turn, context));
  }
  const double unmatched = unmatched_window_secs();
  for (ServedMap& map : maps) {
    // Maps paired just above are already emitted and skipped. The rest go out once the window has
    // passed, and their opens carry no turn.
    if (map.emitted || !old_enough(map, now, unmatched)) continue;
    map.emitted = maps_changed = true;
    emit(open_event(map, source.client, source.session_id, channel_id, std::nullopt, context));
  }

  // Episodes and flags of turns that are over: closed by a later prompt,
  // or left open by a session gone idle.
  const bool idle = session_idle(scan.facts, now);
  std::unordered_set<std::uint64_t> turns_done(cursor.turns.begin(), cursor.turns.end());
  bool held_back = false;
  // A turn already reported gives false. An open turn in a session that is not yet idle is held
  // back and keeps the cursor pending. Episodes and flags share turns_done, so once a turn's
  // episode goes out, its flag never does.
  auto turn_due = [&](std::uint64_t turn, bool closed) {
    if (turns_done.contains(turn)) return false;
    if (!closed && !idle) {
      held_back = true;
      return false;
    }
    turns_done.insert(turn);
    cursor.turns.push_back(turn);
    return true;
  };
  for (const TurnSummary& turn : scan.turns)
    if (turn_due(turn.turn, turn.closed)) emit(episode_event(source, turn, listed.in_turn(turn.turn)));
  for (const AbsenceClaim& flag : scan.absences)
    if (turn_due(flag.turn, flag.closed)) emit(flag_event(source, flag));

  // The last partial batch is appended before the final save.
  events.flush();
  // pending ends true only when a turn was held back. A scan interrupted after some batch leaves
  // whatever pending that batch saved.
  cursor.pending = held_back;
  record();
}

bool engagement_scan_due(const SafeId& client, const SafeId& session_id, double now) {
  // No lock is taken, so the answer can be stale. An unreadable cursor counts as not pending.
  if (read_scan_cursor(scan_cursor_path(client, session_id)).value_or(ScanCursor{}).pending) return true;
  const double unmatched = unmatched_window_secs();
  return std::ranges::any_of(
      read_served_maps(served_maps_path(client, session_id)),
      [&](const ServedMap& map) { return !map.emitted && old_enough(map, now, unmatched); });
}

}  // namespace korvel
