#include "session/open_command.hpp"

#include <vector>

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

std::uint64_t count_of(const Json& object, std::string_view key) {
  return object.is_object() ? json::get_count(object, key) : 0;
}

std::string new_since_text(const Json& channel) {
  const Json* since = channel.is_object() ? json::find(channel, "new_since_join") : nullptr;
  if (!since || since->is_null()) return "unknown (baseline not yet complete)";
  if (!since->is_object() || !json::get_bool(*since, "has_new_activity")) return "no";
  return "yes (+" + std::to_string(json::get_count(*since, "session_count_delta")) + " sessions, +" +
         std::to_string(json::get_count(*since, "record_count_delta")) + " records)";
}

void add_channel_lines(std::vector<std::string>& lines, const Json& channel) {
  const std::string intent = text_of(channel, "intent");
  lines.push_back("#" + display_text(text_of(channel, "name")) +
                  (intent.empty() ? "" : " — " + display_text(intent)));
  const Json& totals = channel.is_object() ? json::get_object(channel, "totals") : Json::object();
  const std::string last_sync =
      channel.is_object() ? json::get_string(channel, "last_sync_at", "never") : "never";
  lines.push_back("  joined " + display_text(text_of(channel, "joined_at")) + " · " +
                  std::to_string(count_of(totals, "session_count")) + " session(s), " +
                  std::to_string(count_of(totals, "record_count")) + " records · last sync " +
                  display_text(last_sync) + " · new since join: " + new_since_text(channel));
  if (!channel.is_object()) return;
  if (const Json* health = json::find(channel, "health")) {
    if (health->is_null())
      lines.push_back("  " + format_channel_health(std::nullopt));
    else if (auto view = deserialize_health_view(*health))
      lines.push_back("  " + format_channel_health(view));
  }
  const Json* sessions = json::find(channel, "sessions");
  if (!sessions || !sessions->is_array()) return;
  for (const Json& s : *sessions) {
    const std::string title = text_of(s, "source_title");
    const Json* path = s.is_object() ? json::find(s, "path") : nullptr;
    lines.push_back("  " + display_text(text_of(s, "last_activity_at")) + "  " +
                    display_text(text_of(s, "source")) + " " + display_text(text_of(s, "source_session_id")) +
                    "  " + std::to_string(count_of(s, "record_count")) + " records" +
                    (title.empty() ? "" : "  \"" + display_text(title) + "\"") + "\n    " +
                    (path && path->is_string() ? display_text(path->get_ref<const std::string&>())
                                               : "(still arriving: not yet complete on this machine)"));
  }
}

}  // namespace

std::string navigation_map_text(const Json& map) {
  std::vector<std::string> lines;
  const Json* channels = map.is_object() ? json::find(map, "joined_channels") : nullptr;
  if (channels && channels->is_array())
    for (const Json& channel : *channels) add_channel_lines(lines, channel);
  if (lines.empty()) return "No joined channels.";
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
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
  if (!v.persistent) return "health: ok (" + clean + "; " + complete + ")";

  std::string line = "health: ";
  if (v.last_error) {
    const HealthError& e = *v.last_error;
    const std::string desc =
        display_text(e.cls) + (e.code ? "/" + display_text(*e.code) : "") + " at " + display_text(e.at);
    if (e.cls == "not_logged_in" || e.cls == "denied")
      line += "BLOCKED: access refused (" + desc + "); log in or restore access; ";
    else if (v.consecutive_failures < 3)
      line += "failure (" + desc + "); ";
    else
      line += "FAILING: " + std::to_string(v.consecutive_failures) + " consecutive failed attempts, last " +
              desc + "; ";
  }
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

  auto map = navigation_map_for_session(session->client, session->session_id);
  if (!map) {
    if (admitted)
      log_doorway_open(session->client, session->session_id, OpenOutcome::NoJoins, OpenSurface::Cli);
    return std::unexpected(map.error());
  }
  if (admitted) {
    log_doorway_open(session->client, session->session_id, OpenOutcome::Map, OpenSurface::Cli);
    if (auto ids = session_ids(session->client, session->session_id))
      record_served_map(ids->client, ids->session_id, "cli", *map);
  }
  const std::string text = command.json ? std::string() : navigation_map_text(*map);
  print_json_or_text(command.json, text, std::move(*map));
  return {};
}

}  // namespace korvel
