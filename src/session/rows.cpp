/*
 * Turns backend link rows and local mirror state into the JSON of `status` and `session list`.
 * read_status_link flattens a link row whose channel and workspace sit in nested objects, and
 * state_of reduces its timestamps to one state word. read_channel_local_state gathers the mirror
 * path, health, last sync time and staged backlog for a channel id. status_json merges a link with
 * that local state at a given time.
 */
#include "session/rows.hpp"

#include <cmath>

#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "session/background.hpp"
#include "sync/links.hpp"
#include "sync/manifest.hpp"

namespace korvel {
namespace {

// A time as a JSON number when above 0 and finite, else null.
Json time_or_null(double t) { return t > 0 && std::isfinite(t) ? Json(t) : Json(nullptr); }

}  // namespace

StatusLink read_status_link(const Json& row) {
  // The channel is nested under "channels" and its workspace under "workspaces" inside it.
  const Json& channel = json::get_object(row, "channels");
  const Json& workspace = json::get_object(channel, "workspaces");
  return {json::get_string(channel, "id"),
          json::get_string(channel, "name"),
          json::get_string(channel, "workspace_id"),
          json::get_string(row, "linked_at"),
          json::get_nonempty_string(channel, "archived_at"),
          json::get_nonempty_string(channel, "deleting_at"),
          json::get_nonempty_string(workspace, "frozen_at"),
          json::get_nonempty_string(workspace, "deleting_at")};
}

std::string state_of(const StatusLink& link) {
  auto word = channel_state_word(link.archived_at, link.deleting_at, link.workspace_frozen_at,
                                 link.workspace_deleting_at);
  // With no state word from channel_state_word, the link reads "active".
  return std::string(word.value_or("active"));
}

ChannelLocalState read_channel_local_state(std::string_view channel_id) {
  ChannelLocalState local;
  auto id = parse_channel_id(channel_id);
  // An id unfit for a path returns the default state, with an empty mirror path and no health, and
  // nothing is read from disk.
  if (!id) return local;
  const auto dir = channel_mirror_dir(*id);
  local.mirror = dir.string();
  local.health = read_channel_health(dir);
  local.synced_at_unix = mirror_synced_at(*id);
  local.backlog = read_staged_transfer(dir, nullptr);
  return local;
}

Json session_list_json(const OwnedSession& s) {
  Json links = Json::array();
  for (const OwnedSessionLink& l : s.links)
    links.push_back(Json{{"active", !l.unlinked_at},
                         {"channel", l.channel_name},
                         {"channel_id", l.channel_id},
                         {"left_at", json::text_or_null(l.unlinked_at)},
                         {"linked_at", l.linked_at},
                         {"workspace_id", l.workspace_id}});
  return Json{{"client", s.client},
              {"created_at", json::text_or_null(s.created_at)},
              {"id", s.id},
              {"links", std::move(links)},
              {"transcript_path", json::text_or_null(s.transcript_path)},
              {"vendor_session_id", s.vendor_session_id}};
}

Json status_json(const StatusLink& link, const ChannelLocalState& local, double now) {
  const StagingBacklog& b = local.backlog;
  // With no oldest staged object, the age is 0 rather than null.
  Json backlog{{"age_secs", b.oldest_unix > 0 ? trunc_secs(now - b.oldest_unix) : 0},
               {"next_retry_unix", time_or_null(b.next_retry_unix)},
               {"objects", b.objects},
               {"oldest_unix", time_or_null(b.oldest_unix)},
               {"parked", b.parked}};
  return Json{{"backlog", std::move(backlog)},
              {"channel_id", link.channel_id},
              {"health", channel_health_json(local.health.value_or(ChannelHealth{}))},
              {"last_synced_unix", time_or_null(local.synced_at_unix.value_or(0))},
              {"linked_at", link.linked_at},
              {"mirror", local.mirror},
              {"name", link.name},
              {"state", state_of(link)},
              {"workspace_id", link.workspace_id}};
}

}  // namespace korvel
