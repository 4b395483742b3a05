// The array elements of `session list --json` (one per owned session) and
// of `status --json` (one per open channel link), and the local records a
// status element shows for its channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/rows.hpp"
#include "foundation/health.hpp"
#include "sync/transfer_scans.hpp"
#include "util/json.hpp"

namespace korvel {

// One open link of the invoking session as status selects it. Texts are ""
// when missing or not strings; the optional times only non-empty strings.
struct StatusLink {
  std::string channel_id;
  std::string name;
  std::string workspace_id;
  std::string linked_at;
  std::optional<std::string> archived_at{};
  std::optional<std::string> deleting_at{};
  std::optional<std::string> workspace_frozen_at{};
  std::optional<std::string> workspace_deleting_at{};

  bool operator==(const StatusLink&) const = default;
};

// A session_channel_links row with its embedded channel and workspace.
StatusLink read_status_link(const Json& row);
// "deleting", "archived", "frozen" or "active".
std::string state_of(const StatusLink& link);

// What this machine holds for one channel, each record read once. A channel
// id that is not fit for a mirror path reads nothing: never synced, no
// backlog, and an empty mirror path.
struct ChannelLocalState {
  std::string mirror;  // <home>/mirror/<channel id>, whether it exists or not
  std::optional<ChannelHealth> health;
  std::optional<double> synced_at_unix;
  StagingBacklog backlog;
};
ChannelLocalState read_channel_local_state(std::string_view channel_id);

// {client, created_at, id, links: [{active, channel, channel_id, left_at,
// linked_at, workspace_id}], transcript_path, vendor_session_id}.
Json session_list_json(const OwnedSession& session);
// {backlog: {age_secs, next_retry_unix, objects, oldest_unix, parked},
// channel_id, health, last_synced_unix, linked_at, mirror, name, state,
// workspace_id}; ages count to now.
Json status_json(const StatusLink& link, const ChannelLocalState& local, double now);

}  // namespace korvel
