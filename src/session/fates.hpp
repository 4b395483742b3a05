// Bringing a session's join records in line with the server after a sync:
// records for links made elsewhere, left and gone marks for links closed or
// vanished, and this machine's mirror of a channel the server purged. None
// of it fails its caller: a failure ends the work early.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/api.hpp"
#include "command/identity.hpp"
#include "session/trigger_lock.hpp"
#include "sync/links.hpp"
#include "util/json.hpp"

namespace korvel {

// One of the session's link rows as the fate check selects them.
struct LinkRow {
  std::string channel_id;                    // never empty
  std::optional<std::string> unlinked_at{};  // a non-empty string
  bool archived = false;                     // channels.archived_at is a non-empty string

  bool operator==(const LinkRow&) const = default;
};

// The rows of the select answer, in order; an element without a string
// channel_id is skipped.
std::vector<LinkRow> read_link_rows(const std::vector<Json>& rows);
// (channel id, closing time) of a closed link: the time in UTC "Z" form
// when it normalises, else as the server wrote it; none for an open link.
std::optional<std::pair<std::string, std::string>> link_unlink_time(const LinkRow& row);

// Marks records of closed links left and of vanished links gone (an open
// link clears both), under admission and the join file's lock, then asks
// the server the fate of each gone channel whose mirror is still here and
// removes the mirror of a purged one, noting mirror_cleared. A failed
// removal prints a warning; every other failure ends the work silently.
void reconcile_channel_fates(ApiClient& client, const SessionIdentity& identity, std::string_view user_id,
                             const std::optional<WorkClaim>& claim);
// A record (backfilled) for each link with a linked_at in UTC form that the
// session has no active record for. Failures are ignored.
void backfill_join_records(const SessionIdentity& identity, const std::vector<SessionLink>& links);
// The channel ids of the session's records that are neither left nor gone,
// ascending; none without a record.
std::vector<std::string> joined_channel_ids(const SessionIdentity& identity);

}  // namespace korvel
