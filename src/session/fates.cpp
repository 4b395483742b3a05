/*
 * Reconciles a session's local join records with the server's link rows after a sync.
 * fetch_link_rows selects the rows, server_links folds them into one ServerLink per channel, and
 * apply_links rewrites the records under admission and the join file's lock. Gone channels whose
 * mirror is still here are then checked one by one against the server, outside that lock. A purged
 * channel has its mirror removed, and its record is re-read and marked mirror_cleared. Every
 * failure returns quietly, leaving the rest for a later sync.
 */
#include "session/fates.hpp"

#include <map>

#include "backend/selects.hpp"
#include "facts/session_joins.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "session/target.hpp"
#include "sync/purge.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// The session's link rows: none when the server does not know the session.
Result<std::vector<LinkRow>> fetch_link_rows(ApiClient& client, const SessionIdentity& identity,
                                             std::string_view user_id) {
  auto session = find_session(client, identity.session_id, identity.client, user_id);
  if (!session) return std::unexpected(session.error());
  // An unknown session yields no rows, so apply_links later marks every local record of the
  // session gone.
  if (!*session) return std::vector<LinkRow>{};
  auto rows = select_rows(
      client, "session_channel_links",
      {{"select", "channel_id,unlinked_at,channels(archived_at)"}, {"session_id", "eq." + **session}});
  if (!rows) return std::unexpected(rows.error());
  return read_link_rows(*rows);
}

// What the rows say of one channel: an open link wins over closed ones;
// of several closed ones the first gives the time.
struct ServerLink {
  bool open = false;
  bool archived = false;
  std::string closed_at;
};

std::map<std::string, ServerLink> server_links(const std::vector<LinkRow>& rows) {
  std::map<std::string, ServerLink> links;
  for (const LinkRow& row : rows) {
    // try_emplace leaves an existing entry alone, so fresh is true only for the channel's first
    // row.
    auto [it, fresh] = links.try_emplace(row.channel_id);
    ServerLink& link = it->second;
    if (auto closed = link_unlink_time(row)) {
      // Example: rows closed at T1, closed at T2, then open give closed_at T1 and open true, with
      // archived taken only from the first open row.
      if (fresh) link.closed_at = std::move(closed->second);
    } else if (!link.open) {
      link.open = true;
      link.archived = row.archived;
    }
  }
  return links;
}

// Applies the server's links to the records; true when anything changed.
bool apply_links(SessionJoins& joins, const std::map<std::string, ServerLink>& links,
                 const std::string& now_text) {
  bool changed = false;
  // Assigns and flags a change only when the value differs, so records that already match cause no
  // write.
  auto set = [&changed](auto& field, auto value) {
    if (field != value) field = std::move(value), changed = true;
  };
  for (auto& [channel_id, record] : joins.channels) {
    auto link = links.find(channel_id);
    if (link != links.end() && link->second.open) {
      set(record.left_at, std::optional<std::string>());
      set(record.gone, false);
      set(record.archived, link->second.archived);
    } else if (link != links.end()) {
      // A closed link overwrites left_at only for a record not yet left or marked gone; a record
      // already left and not gone keeps its earlier time.
      if (!record.left_at || record.gone) {
        set(record.left_at, std::optional<std::string>(link->second.closed_at));
        set(record.gone, false);
      }
    } else {
      // A channel the server no longer lists keeps any left_at it has, or takes the current time.
      if (!record.left_at) set(record.left_at, std::optional<std::string>(now_text));
      set(record.gone, true);
    }
  }
  return changed;
}

// Notes that the channel's mirror is gone, if its record is still gone.
void note_mirror_cleared(const SessionIds& ids, const std::string& channel_id,
                         const std::optional<WorkClaim>& claim) {
  // The record is re-read under the lock because it may have changed during the fate call and the
  // purge; mirror_cleared is set only if the record is still gone and not yet cleared.
  auto admission = admit_state_change(claim);
  if (!admission) return;
  const auto dir = sessions_dir();
  auto lock = lock_session_joins(dir);
  if (!lock) return;
  SessionJoins joins = read_session_joins(dir, ids.client, ids.session_id).value_or(SessionJoins{});
  auto it = joins.channels.find(channel_id);
  if (it == joins.channels.end() || !it->second.gone || it->second.mirror_cleared) return;
  it->second.mirror_cleared = true;
  (void)write_session_joins(dir, ids.client, ids.session_id, joins);  // the next sync tries again
}

}  // namespace

std::vector<LinkRow> read_link_rows(const std::vector<Json>& rows) {
  std::vector<LinkRow> out;
  for (const Json& row : rows) {
    std::string channel_id = json::get_string(row, "channel_id");
    // Rows whose channel_id reads empty are dropped, which keeps every LinkRow's channel_id
    // non-empty.
    if (channel_id.empty()) continue;
    const Json* channel = json::find(row, "channels");
    bool archived = channel && json::get_nonempty_string(*channel, "archived_at").has_value();
    out.push_back({std::move(channel_id), json::get_nonempty_string(row, "unlinked_at"), archived});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> link_unlink_time(const LinkRow& row) {
  if (!row.unlinked_at) return std::nullopt;
  return std::pair{row.channel_id, utc_text_or_as_received(*row.unlinked_at)};
}

void reconcile_channel_fates(ApiClient& client, const SessionIdentity& identity, std::string_view user_id,
                             const std::optional<WorkClaim>& claim) {
  auto ids = session_ids(identity.client, identity.session_id);
  if (!ids) return;
  auto rows = fetch_link_rows(client, identity, user_id);
  if (!rows) return;
  const std::map<std::string, ServerLink> links = server_links(*rows);

  // The admission and lock scope ends before any RPC, so the network calls below run without the
  // join file's lock.
  std::vector<std::string> to_ask;
  {
    auto admission = admit_state_change(claim);
    if (!admission) return;
    const auto dir = sessions_dir();
    auto lock = lock_session_joins(dir);
    if (!lock) return;
    SessionJoins joins = read_session_joins(dir, ids->client, ids->session_id).value_or(SessionJoins{});
    // A failed write ends the work before any fate is asked, since the gone marks were not saved;
    // an unchanged set is not written at all.
    if (apply_links(joins, links, format_utc(now_unix())) &&
        !write_session_joins(dir, ids->client, ids->session_id, joins))
      return;
    // Only ids fit for a mirror path have a mirror here to remove.
    for (const auto& [channel_id, record] : joins.channels)
      if (record.gone && !record.mirror_cleared && is_channel_id(channel_id)) to_ask.push_back(channel_id);
  }

  for (const std::string& channel_id : to_ask) {
    auto fate = call_rpc(client, "korvel_channel_fate", Json{{"p_channel_id", channel_id}});
    // Anything but the string "purged", a failed call included, leaves mirror_cleared unset, so
    // the channel is asked again at the next sync; the same holds after a failed removal.
    if (!fate || !fate->is_string() || fate->get_ref<const std::string&>() != "purged") continue;
    auto removed = purge_channel_mirror(channel_id, kMirrorPurgeWaitSecs);
    if (!removed) {
      print_warning("could not remove the mirror of deleted channel " + channel_id + ": " +
                    display_text(removed.error().text));
      continue;
    }
    note_mirror_cleared(*ids, channel_id, claim);
  }
}

void backfill_join_records(const SessionIdentity& identity, const std::vector<SessionLink>& links) {
  auto ids = session_ids(identity.client, identity.session_id);
  if (!ids) return;
  for (const SessionLink& link : links) {
    // A link whose linked_at is missing or does not normalise gets no record, while an unusable
    // created_at only becomes empty.
    if (!link.linked_at) continue;
    auto joined_at = normalize_utc_timestamp(*link.linked_at);
    if (!joined_at) continue;
    std::string created_at = link.created_at ? normalize_utc_timestamp(*link.created_at).value_or("") : "";
    // A join left unrecorded here is backfilled by the next sync.
    (void)update_session_joins(
        {ids->client, ids->session_id, link.channel_id, link.channel_name, created_at, *joined_at, true});
  }
}

std::vector<std::string> joined_channel_ids(const SessionIdentity& identity) {
  std::vector<std::string> ids;
  for (const auto& [channel_id, record] :
       read_session_joins(identity.client, identity.session_id).value_or(SessionJoins{}).channels)
    if (!record.left_at && !record.gone) ids.push_back(channel_id);
  return ids;  // the map keeps them in ascending order
}

}  // namespace korvel
