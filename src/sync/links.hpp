// The channels a session has joined (its open link rows with their
// channels and workspaces), their state word, and the listings of the
// mirror tree that name channels and workspace stores.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "foundation/names.hpp"
#include "util/json.hpp"

namespace korvel {

// One open link of the invoking session, with its channel and workspace as
// the server describes them now. Times stay in the server's text.
struct SessionLink {
  SafeId channel_id;  // passes is_channel_id
  std::string channel_name;
  SafeId workspace_id;                      // passes is_channel_id
  std::optional<std::string> intent{};      // non-empty
  std::optional<std::string> created_at{};  // "" kept
  std::optional<std::string> linked_at{};   // "" kept
  std::optional<std::string> archived_at{};
  std::optional<std::string> deleting_at{};
  std::string workspace_name{};
  std::string store_bucket_id{};
  std::optional<std::string> frozen_at{};
  std::optional<std::string> workspace_deleting_at{};

  bool operator==(const SessionLink&) const = default;
};

// One session_channel_links row with its "channels" object; nullopt for a
// row that is not an object, has no channels object, or whose channel or
// workspace id is not a channel id. The workspace fields stay empty.
std::optional<SessionLink> read_link_row(const Json& row);

// The session's open links, their workspaces filled in, sorted by channel
// name (bytes, stable). With a filter (one leading '#' dropped) only the
// links whose name or id equals it, else a Usage error saying the session
// has not joined that channel. No session on the server: no links. A row
// with a channel id whose channel or workspace id read_link_row refuses is
// the Usage error "invalid channel id '…'" or "invalid workspace id '…'".
Result<std::vector<SessionLink>> fetch_session_links(ApiClient& client, std::string_view vendor_session_id,
                                                     std::string_view client_word,
                                                     std::string_view owner_user_id,
                                                     const std::optional<std::string>& channel_filter);

// "deleting" (the channel's or its workspace's deletion), else "archived",
// else "frozen", else none. A time counts when non-empty and not "null".
std::optional<std::string_view> channel_state_word(const std::optional<std::string>& archived_at,
                                                   const std::optional<std::string>& deleting_at,
                                                   const std::optional<std::string>& frozen_at,
                                                   const std::optional<std::string>& workspace_deleting_at);
std::optional<std::string_view> channel_state_word(const SessionLink& link);

// The entries of dir that are directories and whose names pass
// is_channel_id, in listing order; nothing when dir cannot be listed. No
// link is followed: a link named like a channel is no directory, and a
// linked dir lists nothing. Removing an entry goes through
// remove_tree_nofollow.
std::vector<std::string> channel_dir_names(const std::filesystem::path& dir);
// The same over mirror/.store, each as its lock name "store-<name>".
std::vector<std::string> store_lock_names(const std::filesystem::path& store_root);

}  // namespace korvel
