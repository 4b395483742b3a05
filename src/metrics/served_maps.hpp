// Served-map records: a short summary of every navigation map the doorway
// served to a session, kept per session in served_maps_path(client, session)
// so that the engagement scanner can match the maps with what the assistant
// did next. Every writer of any of these files holds the one lock
// dir_lock_path(served_maps_dir()); readers take none, since each write
// replaces a file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts/navigation.hpp"
#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "metrics/served_map_record.hpp"
#include "util/json.hpp"

namespace korvel {

// A recording keeps the newest this many maps.
inline constexpr std::size_t kServedMapsKept = 200;
// How long recording waits for the maps lock before it gives up: serving a
// map never waits on its record.
inline constexpr std::uint64_t kServedMapLockWaitSecs = 1;

// The maps at path; empty when the file is absent, unreadable or
// unparsable. Takes no lock.
std::vector<ServedMap> read_served_maps(const std::filesystem::path& path);
// Rewrites the record at path (atomic, 0600), dropping its oldest maps
// while it would not fit in a record file; the caller holds the maps lock.
// Fails, writing nothing, when even the newest map alone would not fit.
Status write_served_maps(const std::filesystem::path& path, ServedMaps record);

// The summary of a map served at ts through surface (emitted false); nullopt
// when the map is not an object with a non-empty `joined_channels` array.
std::optional<ServedMap> summarize_map(const Json& map, std::string_view surface, double ts);

// summarize_map of navigation_map_value(map), without making that value.
std::optional<ServedMap> summarize_navigation_map(const NavigationMap& map, std::string_view surface,
                                                  double ts);

// Appends the summary of one served map to the session's record, keeping the
// newest kServedMapsKept (fewer when they would not fit in a record file).
// Silent: records nothing while a local reset is in progress, for a map
// without joined channels, for one whose summary alone would not fit in a
// record file, when the lock is not taken within lock_wait_secs or when the
// record cannot be read (an unparsable one is replaced).
void record_served_map(const SafeId& client, const SafeId& session_id, std::string_view surface,
                       const Json& map, std::uint64_t lock_wait_secs = kServedMapLockWaitSecs);
// The same for a map as read.
void record_served_map(const SafeId& client, const SafeId& session_id, std::string_view surface,
                       const NavigationMap& map, std::uint64_t lock_wait_secs = kServedMapLockWaitSecs);

}  // namespace korvel
