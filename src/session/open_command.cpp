/*
 * Serves `korvel open`, printing the invoking session's navigation map as JSON written in pieces
 * or as text. navigation_map_text builds the text one channel at a time with add_channel_lines,
 * which reads each channel's head JSON defensively. format_channel_health reduces a HealthView to
 * one line whose wording grows stronger with persistent errors. cmd_open logs the open and records
 * the served map only when enter_invocation admits it.
 */
#include "session/open_command.hpp"

#include <cstdio>

#include "facts/navigation.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/output.hpp"
#include "metrics/doorway_log.hpp"
#include "metrics/served_maps.hpp"
#include "session/target.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// The member when it is a string, else "".
std::string text_of(const Json& object, std::string_view key) {
  return object.is_object() ? json::get_string(object, key) : std::string();
}

// A non-object gives 0, just as text_of gives "".
std::uint64_t count_of(const Json& object, std::string_view key) {
  return object.is_object() ? json::get_count(object, key) : 0;
}

// Three outcomes. A missing or null member gives "unknown"; a non-object or a false
// has_new_activity gives "no"; otherwise the deltas are shown, e.g. 2 and 15 give "yes (+2
// sessions, +15 records)".
std::string new_since_text(const Json& channel) {
  const Json* since = channel.is_object() ? json::find(channel, "new_since_join") : nullptr;
  if (!since || since->is_null()) return "unknown (baseline not yet complete)";
  if (!since->is_object() || !json::get_bool(*since, "has_new_activity")) return "no";
  return "yes (+" + std::to_string(json::get_count(*since, "session_count_delta")) + " sessions, +" +
         std::to_string(json::get_count(*since, "record_count_delta")) + " records)";
}

// Appends one line, starting it on a new line unless it is the first.
void start_line(std::string& out) {
  if (!out.empty()) out += '\n';
}

void add_channel_lines(std::string& out, const NavigationChannel& entry) {
  const Json& channel = entry.head;
  const std::string intent = text_of(channel, "intent");
  start_line(out);
  out += '#';
  append_display_text(out, text_of(channel, "name"));
  if (!intent.empty()) {
    out += " — ";
    append_display_text(out, intent);
  }
  // A non-object channel reads its totals from an empty object, so both counts print as 0 and last
  // sync prints "never".
  const Json& totals = channel.is_object() ? json::get_object(channel, "totals") : Json::object();
  const std::string last_sync =
      channel.is_object() ? json::get_string(channel, "last_sync_at", "never") : "never";
  out += "\n  joined ";
  append_display_text(out, text_of(channel, "joined_at"));
  out += " · " + std::to_string(count_of(totals, "session_count")) + " session(s), " +
         std::to_string(count_of(totals, "record_count")) + " records · last sync ";
  append_display_text(out, last_sync);
  out += " · new since join: " + new_since_text(channel);
  // A non-object channel stops after its summary line, with no health line and no session lines.
  if (!channel.is_object()) return;
  // With no health member there is no line, a null member gives "never synced", and a value that
  // fails to deserialize is skipped.
  if (const Json* health = json::find(channel, "health")) {
    if (health->is_null())
      out += "\n  " + format_channel_health(std::nullopt);
    else if (auto view = deserialize_health_view(*health))
      out += "\n  " + format_channel_health(view);
  }
  for (const ChannelSessionEntry& s : entry.sessions) {
    out += "\n  ";
    append_display_text(out, s.last_activity_at);
    out += "  ";
    append_display_text(out, s.client);
    out += ' ';
    append_display_text(out, s.vendor_session_id);
    out += "  ";
    out += std::to_string(s.record_count);
    out += " records";
    if (s.source_title && !s.source_title->empty()) {
      out += "  \"";
      append_display_text(out, *s.source_title);
      out += '"';
    }
    out += "\n    ";
    // A session with no local path has not fully arrived on this machine yet.
    if (s.path)
      append_display_text(out, *s.path);
    else
      out += "(still arriving: not yet complete on this machine)";
  }
}

}  // namespace

std::string navigation_map_text(const NavigationMap& map) {
  std::string text;
  for (const NavigationChannel& channel : map.channels) add_channel_lines(text, channel);
  // The text is empty only when the map lists no channels, because each channel adds at least its
  // '#'.
  if (text.empty()) return "No joined channels.";
  return text;
}

std::string format_channel_health(const std::optional<HealthView>& view) {
  if (!view) return "health: never synced on this machine";
  const HealthView& v = *view;
  const std::string complete = std::to_string(v.sessions_complete) + " of " +
                               std::to_string(v.sessions_complete + v.sessions_incomplete) +
                               " sessions complete";
  const std::string clean = v.last_clean_sync_at ? "last clean sync " + display_text(*v.last_clean_sync_at)
                                                 : std::string("never synced clean");
  // A non-persistent view gets the short "ok" line, and any stored error is not shown.
  if (!v.persistent) return "health: ok (" + clean + "; " + complete + ")";

  std::string line = "health: ";
  if (v.last_error) {
    const HealthError& e = *v.last_error;
    const std::string desc =
        display_text(e.cls) + (e.code ? "/" + display_text(*e.code) : "") + " at " + display_text(e.at);
    // Access classes read BLOCKED whatever the failure count. Other classes read "failure" below 3
    // consecutive failures and "FAILING" from 3 on, e.g. 4 failures give "FAILING: 4 consecutive
    // failed attempts, last …".
    if (e.cls == "not_logged_in" || e.cls == "denied")
      line += "BLOCKED: access refused (" + desc + "); log in or restore access; ";
    else if (v.consecutive_failures < 3)
      line += "failure (" + desc + "); ";
    else
      line += "FAILING: " + std::to_string(v.consecutive_failures) + " consecutive failed attempts, last " +
              desc + "; ";
  }
  // e.g. 3 complete and 2 incomplete give "3 of 5 sessions complete, 2 still arriving".
  line += v.sessions_incomplete > 0
              ? complete + ", " + std::to_string(v.sessions_incomplete) + " still arriving"
              : complete;
  if (v.parked > 0) line += "; " + std::to_string(v.parked) + " object(s) parked";
  return line + "; " + clean;
}

Status cmd_open(const cmd::Open& command, const OptIdentity& identity) {
  auto session = require_session_identity(identity);
  if (!session) return std::unexpected(session.error());
  // Held for the command's life; refused only while a local reset is in
  // progress, when the map is still shown but nothing is recorded.
  auto invocation = enter_invocation();
  const bool admitted = invocation.has_value();

  // When admitted, a read error is logged as NoJoins and then returned unchanged.
  auto map = read_navigation_map_for_session(session->client, session->session_id);
  if (!map) {
    if (admitted)
      log_doorway_open(session->client, session->session_id, OpenOutcome::NoJoins, OpenSurface::Cli);
    return std::unexpected(map.error());
  }
  if (admitted) {
    log_doorway_open(session->client, session->session_id, OpenOutcome::Map, OpenSurface::Cli);
    // The served map is recorded only when session_ids resolves; the open is logged either way.
    if (auto ids = session_ids(session->client, session->session_id))
      record_served_map(ids->client, ids->session_id, "cli", *map);
  }
  // The map goes out as it is written: a large one is never held whole,
  // neither as a value nor as text.
  auto put = [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); };
  // JSON is streamed with an indent of 2 through put; text is built whole by navigation_map_text.
  if (command.json)
    write_navigation_map(*map, 2, put);
  else
    put(navigation_map_text(*map));
  // Both forms end with a newline and are flushed before the command returns.
  put("\n");
  std::fflush(stdout);
  return {};
}

}  // namespace korvel
