/*
 * Typed reads of the backend tables over PostgREST. Each function builds query pairs (a select
 * column list, eq. filters and an optional order) and passes them to select_rows, then maps the
 * rows through select_as with a reader from rows.cpp. list_channel_sessions runs in two rounds:
 * first the link rows for the channel, then the sessions themselves, fetched in chunks of ids. The
 * unlinked_at of each link is then merged into the matching session.
 */
#include "backend/selects.hpp"

#include <map>
#include <set>

#include "foundation/names.hpp"

namespace korvel {
namespace {

// These column lists must cover every key the matching reader reads; a column dropped here would
// silently read as the reader's default.
constexpr const char* kChannelColumns = "id,name,bucket_id,intent,created_at,archived_at,deleting_at";
constexpr const char* kWorkspaceColumns = "id,name,created_by,frozen_at,deleting_at,store_bucket_id";
// Uses PostgREST embedding: each session carries its link rows, and each link carries its channel.
// This is the nested shape that read_owned_session walks.
constexpr const char* kOwnedSessionColumns =
    "id,client,vendor_session_id,transcript_path,created_at,"
    "session_channel_links(linked_at,unlinked_at,channels(id,name,workspace_id))";
constexpr const char* kLinkedSessionColumns =
    "id,owner_user_id,client,vendor_session_id,transcript_path,created_at";
// Session ids per request of the second select, to keep URLs short.
constexpr size_t kIdsPerSelect = 100;

// Builds a PostgREST equality filter value, e.g. eq("abc") gives "eq.abc".
std::string eq(std::string_view value) { return "eq." + std::string(value); }

// A select_rows error is returned unchanged. Otherwise every row is read in order and none is
// dropped, because the reader cannot fail.
template <typename T, typename F>
Result<std::vector<T>> select_as(ApiClient& client, std::string_view table, const QueryPairs& pairs, F read) {
  auto rows = select_rows(client, table, pairs);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Json& r : *rows) out.push_back(read(r));
  return out;
}

}  // namespace

Result<ChannelRow> find_channel(ApiClient& client, std::string_view workspace_id, std::string_view name) {
  auto rows = select_as<ChannelRow>(
      client, "channels",
      {{"select", kChannelColumns}, {"workspace_id", eq(workspace_id)}, {"name", eq(name)}},
      read_channel_row);
  if (!rows) return std::unexpected(rows.error());
  // An empty result becomes a usage error. When more than one row matches, only the first is kept.
  if (rows->empty())
    return std::unexpected(CommandError::usage("No channel #" + std::string(name) + " in this workspace."));
  return std::move(rows->front());
}

Result<std::vector<ChannelRow>> list_channels(ApiClient& client, std::string_view workspace_id) {
  return select_as<ChannelRow>(
      client, "channels",
      {{"select", kChannelColumns}, {"workspace_id", eq(workspace_id)}, {"order", "name.asc"}},
      read_channel_row);
}

Result<std::vector<WorkspaceRow>> list_workspaces(ApiClient& client) {
  return select_as<WorkspaceRow>(client, "workspaces", {{"select", kWorkspaceColumns}, {"order", "name.asc"}},
                                 read_workspace_row);
}

Result<std::vector<OwnedSession>> list_owned_sessions(ApiClient& client, std::string_view owner_user_id) {
  return select_as<OwnedSession>(
      client, "sessions",
      {{"select", kOwnedSessionColumns}, {"owner_user_id", eq(owner_user_id)}, {"order", "created_at.desc"}},
      read_owned_session);
}

Result<std::optional<std::string>> find_session(ApiClient& client, std::string_view vendor_session_id,
                                                std::string_view client_name,
                                                std::string_view owner_user_id) {
  // The client and owner filters are added only when those arguments are non-empty. No order is
  // requested, so "first" means the first row the service returns.
  QueryPairs pairs{{"select", "id"}, {"vendor_session_id", eq(vendor_session_id)}};
  if (!client_name.empty()) pairs.push_back({"client", eq(client_name)});
  if (!owner_user_id.empty()) pairs.push_back({"owner_user_id", eq(owner_user_id)});
  auto rows = select_rows(client, "sessions", pairs);
  if (!rows) return std::unexpected(rows.error());
  // No match is a successful empty optional, distinct from a failed request.
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(json::get_string(rows->front(), "id"));
}

Result<bool> channel_deletion_state(ApiClient& client, std::string_view channel_id) {
  auto rows = select_rows(client, "channels",
                          {{"select", "id,deleting_at,workspaces(deleting_at)"}, {"id", eq(channel_id)}});
  if (!rows) return std::unexpected(rows.error());
  // A channel that no longer exists answers false, the same as one being deleted.
  if (rows->empty()) return false;
  const Json& r = rows->front();
  // The channel's own deleting_at is checked first, then that of its workspace, embedded through
  // workspaces(deleting_at).
  if (json::get_nonempty_string(r, "deleting_at")) return false;
  if (json::get_nonempty_string(json::get_object(r, "workspaces"), "deleting_at")) return false;
  return true;
}

Result<std::vector<LinkedSession>> list_channel_sessions(ApiClient& client, std::string_view channel_id) {
  auto links = select_rows(client, "session_channel_links",
                           {{"select", "session_id,unlinked_at"}, {"channel_id", eq(channel_id)}});
  if (!links) return std::unexpected(links.error());

  std::map<std::string, std::optional<std::string>> unlinked;  // the last link row of an id decides
  std::vector<std::string> ids;
  // An id may appear on several link rows; it then goes into ids once per row, while unlinked
  // keeps only the value from the last of them.
  for (const Json& link : *links) {
    std::string id = json::get_string(link, "session_id");
    unlinked[id] = json::get_nonempty_string(link, "unlinked_at");
    // Only checked ids go into the filter: a ',' or ')' would change it.
    if (is_safe_id(id)) ids.push_back(std::move(id));
  }

  std::vector<LinkedSession> sessions;
  std::set<std::string> earlier;  // ids answered by earlier chunks
  // Example: 250 checked ids give three selects, of 100, 100 and 50 ids.
  for (size_t start = 0; start < ids.size(); start += kIdsPerSelect) {
    std::string list;
    for (size_t i = start; i < std::min(ids.size(), start + kIdsPerSelect); ++i) {
      if (!list.empty()) list.push_back(',');
      list += ids[i];
    }
    auto rows =
        select_rows(client, "sessions", {{"select", kLinkedSessionColumns}, {"id", "in.(" + list + ")"}});
    if (!rows) return std::unexpected(rows.error());
    std::set<std::string> answered;
    for (const Json& r : *rows) {
      std::optional<LinkedSession> s = read_linked_session(r);
      if (!s || earlier.contains(s->id.str())) continue;  // unsafe, or repeated across two chunks
      answered.insert(s->id.str());
      // A session with no entry in unlinked keeps unlinked_at empty.
      if (auto it = unlinked.find(s->id.str()); it != unlinked.end()) s->unlinked_at = it->second;
      sessions.push_back(std::move(*s));
    }
    // The answered ids are merged only after the whole chunk is processed, so the check above
    // skips only ids that earlier chunks returned.
    earlier.merge(answered);
  }
  return sessions;
}

}  // namespace korvel
