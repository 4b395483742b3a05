/*
 * Builds the navigation map for one session. read_navigation_map keeps the session's join records
 * that have not been left and have a parseable id. It reads each such channel's mirror manifest
 * concurrently through channel_entry, then orders the channels and adds the head members. The
 * result stays a NavigationMap, JSON heads plus raw session entries, so navigation_map_value can
 * turn it into one Json or write_navigation_map can stream it. Both paths emit the same members in
 * the same sorted key order, and navigation_session_value and write_session must list a session's
 * members identically.
 */
#include "facts/navigation.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facts/channel_entries.hpp"
#include "foundation/files.hpp"
#include "foundation/health.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/workers.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Reported in the map's "ordering" member for both channels and sessions, describing the
// descending sorts below.
constexpr const char* kOrder = "last_activity_at_desc";
// Caps the concurrent manifest readers, counting the calling thread.
constexpr std::size_t kMaxReaders = 8;

// channel.json of the mirror; a missing or unreadable file reads as a null
// manifest without sessions.
ChannelManifest read_manifest(const fs::path& dir) {
  ChannelManifest read = read_channel_manifest(dir);
  drop_entries_outside(read.sessions, dir);
  return read;
}

// A JSON string of at least one character.
std::optional<std::string> manifest_text(const Json* object, const char* key) {
  if (!object) return std::nullopt;
  const Json* v = json::find(*object, key);
  // An empty string counts as absent, so the caller's value_or fallback from the join record
  // applies.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Saturating subtraction: 3 minus 5 gives 0 instead of wrapping, so a count that fell since the
// join shows no delta.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Json new_since_value(const Totals& others, const std::optional<std::string>& others_latest,
                     const Totals& head) {
  // has_new_activity compares whole totals, so it is true when a count fell even though every
  // delta is then 0; for example, 2 other sessions against 3 at join gives delta 0 but changed
  // true.
  const bool changed = others != head;
  Json out = Json::object();
  out["has_new_activity"] = changed;
  out["session_count_delta"] = minus_or_zero(others.session_count, head.session_count);
  out["record_count_delta"] = minus_or_zero(others.record_count, head.record_count);
  out["size_bytes_delta"] = minus_or_zero(others.size_bytes, head.size_bytes);
  // The latest activity is reported only when something changed, even if other sessions have
  // activity.
  out["latest_activity_at"] = changed ? json::text_or_null(others_latest) : Json(nullptr);
  return out;
}

// Adds a complete session to totals and keeps the greatest activity text.
void count_in(Totals& totals, const std::string*& latest, const ChannelSessionEntry& e) {
  totals.session_count += 1;
  totals.size_bytes += e.size_bytes;
  totals.record_count += e.record_count;
  // Timestamps compare as strings, which is time order for the fixed "YYYY-MM-DDTHH:MM:SSZ" form.
  // latest points into the entry, so it must be read before the entries are moved.
  if (!latest || e.last_activity_at > *latest) latest = &e.last_activity_at;
}

std::optional<std::string> copy_of(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

struct ChannelEntry {
  NavigationChannel channel;
  std::optional<std::string> sort_key;    // the channel's last_activity_at
  std::optional<std::string> started_at;  // the current session's, when listed
};

ChannelEntry channel_entry(const SafeId& id, const JoinRecord& record, std::string_view client,
                           std::string_view session_id) {
  ChannelEntry result;
  const fs::path dir = channel_mirror_dir(id);
  ChannelManifest read = read_manifest(dir);
  const Json& manifest = read.manifest;
  const Json* channel = json::find(manifest, "channel");
  // A non-object "channel" counts as missing, so every channel field falls back to the join
  // record.
  if (channel && !channel->is_object()) channel = nullptr;
  std::vector<ChannelSessionEntry>& sessions = read.sessions;
  auto is_current = [&](const ChannelSessionEntry& e) {
    return e.client == client && e.vendor_session_id == session_id;
  };
  // The first entry matching the current client and session id gives its start.
  if (auto it = std::find_if(sessions.begin(), sessions.end(), is_current); it != sessions.end())
    result.started_at = it->started_at;
  // Newest first; equal times keep manifest order. Positions are sorted,
  // not the entries themselves.
  std::vector<std::uint32_t> order(sessions.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Comparing with > sorts newest first; stable_sort keeps manifest order for equal times.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return sessions[a].last_activity_at > sessions[b].last_activity_at;
  });

  Totals totals, others;
  const std::string *latest = nullptr, *others_latest = nullptr;
  for (const ChannelSessionEntry& e : sessions) {
    // Entries without a path are left out of the totals but are still listed among the sessions.
    if (!e.path) continue;
    count_in(totals, latest, e);
    // others leaves out the current session, so new_since_join shows only what other sessions
    // added.
    if (!is_current(e)) count_in(others, others_latest, e);
  }

  std::optional<std::string> last_sync;
  if (const Json* synced = json::find(manifest, "synced_at_unix"); synced && synced->is_number()) {
    const double secs = synced->get<double>();
    // A zero or negative time counts as never synced.
    if (secs > 0) last_sync = format_utc(secs);
  }
  // head_at_join and new_since_join need both a complete baseline and a recorded head; lacking
  // either, both are null.
  const bool baseline = record.baseline_complete && record.head_at_join;

  Json out = Json::object();
  out["id"] = id.str();
  out["name"] = manifest_text(channel, "name").value_or(record.channel_name);
  out["intent"] = json::text_or_null(manifest_text(channel, "intent"));
  out["created_at"] = manifest_text(channel, "created_at").value_or(record.channel_created_at);
  out["state"] = manifest_text(channel, "state").value_or(record.archived ? "archived" : "active");
  out["joined_at"] = record.joined_at;
  out["joined_at_backfilled"] = record.backfilled;
  out["baseline_complete"] = record.baseline_complete;
  out["baseline_captured_at"] =
      record.baseline_complete ? json::text_or_null(record.baseline_captured_at) : Json(nullptr);
  // Copied here because latest points into sessions, which are moved out below.
  result.sort_key = copy_of(latest);
  out["last_activity_at"] = json::text_or_null(result.sort_key);
  out["last_sync_at"] = json::text_or_null(last_sync);
  out["evidence_root"] = dir.string();
  out["totals"] = totals_value(totals);
  out["head_at_join"] = baseline ? head_at_join_value(*record.head_at_join) : Json(nullptr);
  // Other sessions' totals now are measured against the channel totals captured at join time.
  out["new_since_join"] =
      baseline ? new_since_value(others, copy_of(others_latest), record.head_at_join->channel_totals)
               : Json(nullptr);
  // A missing or unreadable health record reads as a default ChannelHealth.
  out["health"] = channel_health_json(read_channel_health(dir).value_or(ChannelHealth{}));
  result.channel.head = std::move(out);
  result.channel.sessions.reserve(order.size());
  // Entries are moved out in sorted order, leaving the manifest's vector moved-from.
  for (std::uint32_t i : order) result.channel.sessions.push_back(std::move(sessions[i]));
  return result;
}

}  // namespace

Result<NavigationMap> read_navigation_map(std::string_view client, std::string_view session_id,
                                          const SessionJoins& joins, double now) {
  std::vector<std::pair<SafeId, const JoinRecord*>> listed;
  for (const auto& [id, record] : joins.channels) {
    // An id that could leave the mirror directory is not listed.
    if (record.left_at) continue;
    // An id that SafeId::parse rejects is skipped without error.
    if (auto safe = SafeId::parse(id)) listed.emplace_back(std::move(*safe), &record);
  }
  if (listed.empty()) {
    // The note is added only when the session had join records but none was listed, whether they
    // were left or had unparseable ids.
    const char* note = joins.channels.empty() ? "" : " (Channels this session left are not listed.)";
    return std::unexpected(CommandError::usage(
        "This session (" + std::string(client) + " " + std::string(session_id) +
        ") has not joined any Korvel channel on this machine. Join one with `korvel join <channel>` first." +
        note));
  }
  // Channels are read side by side: reading and parsing the manifests is
  // most of the work. Each worker takes the next channel in turn.
  std::vector<ChannelEntry> channels(listed.size());
  // Each increment hands out one index, so every channel is read exactly once whatever the worker
  // count. Each worker writes only its own slot, so the results need no lock.
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next++) < listed.size();)
      channels[i] = channel_entry(listed[i].first, *listed[i].second, client, session_id);
  };
  // This thread reads too, beside up to kMaxReaders - 1 helpers.
  const std::size_t readers =
      std::min({std::size_t{std::thread::hardware_concurrency()}, kMaxReaders, listed.size()});
  if (readers > 1)
    run_workers(readers - 1, work, work);
  else
    work();
  // The last channel in id order that lists the session gives its start.
  std::optional<std::string> started_at;
  // Later channels overwrite earlier ones, so the last listing wins.
  for (ChannelEntry& c : channels)
    if (c.started_at) started_at = std::move(c.started_at);

  // Channels with an activity time come first, newest first; channels without one go last, and
  // stable_sort keeps ties in id-list order.
  std::stable_sort(channels.begin(), channels.end(), [](const ChannelEntry& a, const ChannelEntry& b) {
    return a.sort_key && (!b.sort_key || *a.sort_key > *b.sort_key);
  });

  Json current = Json::object();
  current["client"] = client;
  current["session_id"] = session_id;
  current["started_at"] = json::text_or_null(started_at);
  Json ordering = Json::object();
  ordering["channels"] = kOrder;
  ordering["sessions"] = kOrder;
  NavigationMap map;
  map.head["schema_version"] = "1.2";
  map.head["generated_at"] = format_utc(now);
  map.head["current_session"] = std::move(current);
  map.head["ordering"] = std::move(ordering);
  map.channels.reserve(channels.size());
  for (ChannelEntry& c : channels) map.channels.push_back(std::move(c.channel));
  return map;
}

Result<Json> build_navigation_map(std::string_view client, std::string_view session_id,
                                  const SessionJoins& joins, double now) {
  auto map = read_navigation_map(client, session_id, joins, now);
  if (!map) return std::unexpected(std::move(map.error()));
  return navigation_map_value(std::move(*map));
}

Result<NavigationMap> read_navigation_map_for_session(std::string_view client, std::string_view session_id) {
  // A missing or unreadable join file counts as no joins, so the caller gets the Usage refusal.
  return read_navigation_map(client, session_id,
                             read_session_joins(client, session_id).value_or(SessionJoins{}));
}

Result<Json> navigation_map_for_session(std::string_view client, std::string_view session_id) {
  return build_navigation_map(client, session_id,
                              read_session_joins(client, session_id).value_or(SessionJoins{}));
}

// The session's row; the entry's texts are moved into it. Members are
// added in key order at the end of the object.
Json navigation_session_value(ChannelSessionEntry e) {
  Json out = Json::object();
  auto& row = out.get_ref<Json::object_t&>();
  // The end hint is only exact because keys are added in ascending order; a key added out of order
  // still lands in the right place.
  auto add = [&row](const char* key, Json&& value) { row.emplace_hint(row.end(), key, std::move(value)); };
  add("environment", environment_value(e.environment));
  // Copied before the id is moved into source_session_id below; both members carry the same id, so
  // this order matters.
  add("id", Json(e.vendor_session_id));
  add("last_activity_at", Json(std::move(e.last_activity_at)));
  add("left_at", json::text_or_null(std::move(e.left_at)));
  add("owner_user_id", Json(std::move(e.owner_user_id)));
  add("path", json::text_or_null(std::move(e.path)));
  add("record_count", Json(e.record_count));
  add("size_bytes", Json(e.size_bytes));
  add("source", Json(std::move(e.client)));
  add("source_session_id", Json(std::move(e.vendor_session_id)));
  add("source_title", json::text_or_null(std::move(e.source_title)));
  add("started_at", Json(std::move(e.started_at)));
  return out;
}

Json navigation_map_value(NavigationMap map) {
  Json joined = Json::array();
  joined.get_ref<Json::array_t&>().reserve(map.channels.size());
  for (NavigationChannel& c : map.channels) {
    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().reserve(c.sessions.size());
    for (ChannelSessionEntry& e : c.sessions) rows.push_back(navigation_session_value(std::move(e)));
    // Setting "sessions" in head restores the member that NavigationChannel keeps apart.
    c.head["sessions"] = std::move(rows);
    joined.push_back(std::move(c.head));
  }
  map.head["joined_channels"] = std::move(joined);
  return std::move(map.head);
}

namespace {

// What navigation_session_value gives, member by member.
void write_session(JsonWriter& out, const ChannelSessionEntry& e) {
  out.begin_object();
  out.plain_key("environment");
  if (e.environment) {
    out.begin_object();
    out.plain_key("cwd");
    out.string_or_null(e.environment->cwd);
    out.plain_key("git_branch");
    out.string_or_null(e.environment->git_branch);
    out.plain_key("repository_root");
    out.string_or_null(e.environment->repository_root);
    out.plain_key("worktree_path");
    out.string_or_null(e.environment->worktree_path);
    out.end_object();
  } else {
    out.null();
  }
  // The vendor id is written under both "id" and "source_session_id", as navigation_session_value
  // does.
  out.plain_key("id");
  out.string(e.vendor_session_id);
  out.plain_key("last_activity_at");
  out.string(e.last_activity_at);
  out.plain_key("left_at");
  out.string_or_null(e.left_at);
  out.plain_key("owner_user_id");
  out.string(e.owner_user_id);
  out.plain_key("path");
  out.string_or_null(e.path);
  out.plain_key("record_count");
  out.number(e.record_count);
  out.plain_key("size_bytes");
  out.number(e.size_bytes);
  out.plain_key("source");
  out.string(e.client);
  out.plain_key("source_session_id");
  out.string(e.vendor_session_id);
  out.plain_key("source_title");
  out.string_or_null(e.source_title);
  out.plain_key("started_at");
  out.string(e.started_at);
  out.end_object();
}

// The members of head with one more, written by `extra`, in its place in
// key order.
template <typename Extra>
void write_object_with(JsonWriter& out, const Json& head, std::string_view extra_key, Extra&& extra) {
  out.begin_object();
  bool placed = false;
  for (const auto& [name, member] : head.items()) {
    // Head members iterate in sorted key order, and the extra key goes before the first name that
    // sorts after it. For a channel head, "sessions" lands between "new_since_join" and "state";
    // for the map head, "joined_channels" lands between "generated_at" and "ordering".
    if (!placed && name > extra_key) {
      out.key(extra_key);
      extra();
      placed = true;
    }
    out.key(name);
    out.value(member);
  }
  // When every name sorts before the extra key, it goes last.
  if (!placed) {
    out.key(extra_key);
    extra();
  }
  out.end_object();
}

}  // namespace

void write_navigation_map(const NavigationMap& map, int indent,
                          const std::function<void(std::string_view)>& sink) {
  JsonWriter out(indent);
  out.reserve(96 * 1024);
  write_object_with(out, map.head, "joined_channels", [&] {
    out.begin_array();
    for (const NavigationChannel& c : map.channels)
      write_object_with(out, c.head, "sessions", [&] {
        out.begin_array();
        for (const ChannelSessionEntry& e : c.sessions) {
          write_session(out, e);
          // Draining after each session hands text to sink as it is produced instead of holding
          // the whole map in the buffer.
          out.drain(sink);
        }
        out.end_array();
      });
    out.end_array();
  });
  // Drain::All hands over whatever text is left once the object is closed.
  out.drain(sink, JsonWriter::Drain::All);
}

}  // namespace korvel
