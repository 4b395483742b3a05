#include "session/fates.hpp"

#include "facts/session_joins.hpp"

namespace korvel {

std::vector<std::string> joined_channel_ids(const SessionIdentity& identity) {
  std::vector<std::string> ids;
  for (const auto& [channel_id, record] : load_session_joins(identity.client, identity.session_id).channels)
    if (!record.left_at && !record.gone) ids.push_back(channel_id);
  return ids;  // the map keeps them in ascending order
}

}  // namespace korvel
