/*
 * Reads from the server the channels a session has joined, and lists channel-named directories on
 * disk. fetch_session_links finds the session and selects its open link rows with their embedded
 * channel. It turns each row into a SessionLink through read_link_row, fills the workspace fields
 * with one more select in fill_workspaces, then sorts and optionally filters the links.
 * channel_state_word ranks the deletion, archive and freeze times into one word. channel_dir_names
 * and store_lock_names both list through channel_like_dirs, which does not follow symbolic links.
 */
#include "sync/links.hpp"

#include <algorithm>
#include <system_error>

#include "backend/selects.hpp"
#include "foundation/names.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// The select embeds the linked channel's columns under "channels"; read_link_row and unfit_link_id
// read them from there.
constexpr const char* kLinkColumns =
    "linked_at,channels(id,name,workspace_id,intent,created_at,archived_at,deleting_at)";
constexpr const char* kWorkspaceColumns = "id,name,frozen_at,deleting_at,store_bucket_id";

// Builds an equality filter value, e.g. "abc" becomes "eq.abc".
std::string eq(std::string_view value) { return "eq." + std::string(value); }

// Selects the workspaces of the links in one request and copies their
// name, bucket and marks into every link of each.
Status fill_workspaces(ApiClient& client, std::vector<SessionLink>& links) {
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const SessionLink& link : links) ids.push_back(link.workspace_id.str());
  // Sorting and then removing duplicates leaves each workspace id once, so three links in two
  // workspaces ask for two ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string list;
  // Joins the ids with commas, so the select asks for id in.(a,b); fetch_session_links calls this
  // only when links is non-empty.
  for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
  auto rows = select_rows(client, "workspaces", {{"select", kWorkspaceColumns}, {"id", "in.(" + list + ")"}});
  if (!rows) return std::unexpected(rows.error());
  for (SessionLink& link : links) {
    // One linear search per link; a link whose workspace row is not returned keeps an empty name,
    // bucket and marks.
    auto row = std::find_if(rows->begin(), rows->end(), [&](const Json& r) {
      const Json* id = json::find(r, "id");
      return id && id->is_string() && id->get_ref<const std::string&>() == link.workspace_id.str();
    });
    if (row == rows->end()) continue;
    link.workspace_name = json::get_string(*row, "name");
    link.store_bucket_id = json::get_string(*row, "store_bucket_id");
    link.frozen_at = json::get_nonempty_string(*row, "frozen_at");
    link.workspace_deleting_at = json::get_nonempty_string(*row, "deleting_at");
  }
  return {};
}

// The text "null" counts as no time, as does an empty string.
bool is_set(const std::optional<std::string>& time) { return time && !time->empty() && *time != "null"; }

// Directory entries whose names pass is_channel_id. No link is followed,
// at dir or at its entries: what a purge removes stays inside the home.
std::vector<std::string> channel_like_dirs(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // symlink_status does not follow the path, so when dir is itself a link, or not a directory,
  // nothing is listed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return names;
  std::filesystem::directory_iterator it(dir, ec), end;
  // An iteration error ends the listing and returns the names gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!std::filesystem::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    std::string name = it->path().filename().string();
    // A name must be valid UTF-8 before is_channel_id is asked.
    if (utf8::valid(name) && is_channel_id(name)) names.push_back(std::move(name));
  }
  return names;
}

// The error for a link row that names a channel (a non-empty channel id)
// whose channel or workspace id is unfit for a path, else nullopt. Such a
// row is not dropped quietly: the session would look unjoined.
std::optional<CommandError> unfit_link_id(const Json& row) {
  // Only rows that read_link_row refused reach here; a row without a channels object, or with an
  // empty channel id, is skipped without error.
  const Json* channel = row.is_object() ? json::find(row, "channels") : nullptr;
  if (!channel || !channel->is_object()) return std::nullopt;
  const std::string channel_id = json::get_string(*channel, "id");
  if (channel_id.empty()) return std::nullopt;
  // The channel id is checked first, so a row where both ids are unfit reports the channel id.
  if (!parse_channel_id(channel_id)) return CommandError::usage(invalid_id_text("channel id", channel_id));
  const std::string workspace_id = json::get_string(*channel, "workspace_id");
  if (!parse_channel_id(workspace_id))
    return CommandError::usage(invalid_id_text("workspace id", workspace_id));
  return std::nullopt;
}

}  // namespace

std::optional<SessionLink> read_link_row(const Json& row) {
  const Json* channel = json::find(row, "channels");
  if (!channel || !channel->is_object()) return std::nullopt;
  // Both ids name directories and locks on this machine.
  auto channel_id = parse_channel_id(json::get_string(*channel, "id"));
  auto workspace_id = parse_channel_id(json::get_string(*channel, "workspace_id"));
  // When either id fails to parse there is no link; the caller then asks unfit_link_id whether the
  // row is an error.
  if (!channel_id || !workspace_id) return std::nullopt;
  SessionLink link{std::move(*channel_id), json::get_string(*channel, "name"), std::move(*workspace_id)};
  link.intent = json::get_nonempty_string(*channel, "intent");
  // created_at and linked_at keep an empty string, while intent and the state times drop it
  // through get_nonempty_string.
  link.created_at = json::get_optional_string(*channel, "created_at");
  link.linked_at = json::get_optional_string(row, "linked_at");
  link.archived_at = json::get_nonempty_string(*channel, "archived_at");
  link.deleting_at = json::get_nonempty_string(*channel, "deleting_at");
  return link;
}

Result<std::vector<SessionLink>> fetch_session_links(ApiClient& client, std::string_view vendor_session_id,
                                                     std::string_view client_word,
                                                     std::string_view owner_user_id,
                                                     const std::optional<std::string>& channel_filter) {
  auto session = find_session(client, vendor_session_id, client_word, owner_user_id);
  if (!session) return std::unexpected(session.error());
  std::vector<SessionLink> links;
  // With no session on the server, links stays empty; with a filter, that becomes the not-joined
  // Usage error below.
  if (*session) {
    auto rows =
        select_rows(client, "session_channel_links",
                    {{"select", kLinkColumns}, {"session_id", eq(**session)}, {"unlinked_at", "is.null"}});
    if (!rows) return std::unexpected(rows.error());
    for (const Json& row : *rows) {
      // The first row whose channel id is unfit for a path ends the whole fetch with an error, so
      // no partial list comes back.
      if (auto link = read_link_row(row))
        links.push_back(std::move(*link));
      else if (auto unfit = unfit_link_id(row))
        return std::unexpected(std::move(*unfit));
    }
    if (!links.empty()) {
      if (auto filled = fill_workspaces(client, links); !filled) return std::unexpected(filled.error());
    }
    // stable_sort keeps the server's order among links with equal names.
    std::stable_sort(links.begin(), links.end(), [](const SessionLink& a, const SessionLink& b) {
      return a.channel_name < b.channel_name;
    });
  }
  if (!channel_filter) return links;

  std::string_view wanted = *channel_filter;
  // Only one '#' is dropped: "##x" is matched as "#x".
  if (wanted.starts_with('#')) wanted.remove_prefix(1);
  // A link stays when the filter equals its channel name or its channel id.
  std::erase_if(
      links, [&](const SessionLink& l) { return l.channel_name != wanted && l.channel_id.str() != wanted; });
  if (links.empty()) {
    std::string name(wanted);
    return std::unexpected(CommandError::usage("This session hasn't joined #" + name +
                                               " (sync follows explicit joins; run `korvel join " + name +
                                               "` first)."));
  }
  return links;
}

std::optional<std::string_view> channel_state_word(const std::optional<std::string>& archived_at,
                                                   const std::optional<std::string>& deleting_at,
                                                   const std::optional<std::string>& frozen_at,
                                                   const std::optional<std::string>& workspace_deleting_at) {
  // Deletion ranks above archiving, which ranks above freezing: an archived channel in a deleting
  // workspace reads "deleting".
  if (is_set(deleting_at) || is_set(workspace_deleting_at)) return "deleting";
  if (is_set(archived_at)) return "archived";
  if (is_set(frozen_at)) return "frozen";
  return std::nullopt;
}

std::optional<std::string_view> channel_state_word(const SessionLink& link) {
  return channel_state_word(link.archived_at, link.deleting_at, link.frozen_at, link.workspace_deleting_at);
}

std::vector<std::string> channel_dir_names(const std::filesystem::path& dir) {
  return channel_like_dirs(dir);
}

std::vector<std::string> store_lock_names(const std::filesystem::path& store_root) {
  std::vector<std::string> names = channel_like_dirs(store_root);
  // A directory <id> becomes the lock name store-<id>.
  for (std::string& name : names) name.insert(0, "store-");
  return names;
}

}  // namespace korvel
