// The machine's memory of channel deletions it started and has not finished:
// one record a channel in purges/, written before any stored object is
// deleted and removed once the backend has purged the channel, so that a
// deletion cut short is finished by running it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/names.hpp"

namespace korvel {

// purges/<channel id>.json; its keys are written in this order.
struct PurgeState {
  SafeId channel_id;
  std::string name;  // without '#'
  std::string workspace_id;
  std::string bucket_id;
  std::string started_at;  // "YYYY-MM-DDTHH:MM:SSZ": byte order is time order
  std::uint64_t object_count = 0;

  bool operator==(const PurgeState&) const = default;
};

// The record as stored: pretty JSON, keys in declared order, no final newline.
std::string encode_purge_state(const PurgeState& state);
// All six keys required in any order, others ignored; a channel id that
// could not name a file is a parse error.
[[nodiscard]] std::expected<PurgeState, std::string> parse_purge_state(std::string_view bytes);

// Writes the record under purges/.lock (purges/ made 0777 less the umask),
// keeping the earlier started_at of a readable record of the same channel.
Status open_purge_record(const PurgeState& state);
// Deletes the record under purges/.lock; a missing one is success.
Status remove_purge_record(const SafeId& channel_id);
// The readable records in dir ("<name>.json" files) of that workspace and
// channel name, exact bytes, in listing order; none when dir cannot be listed.
std::vector<PurgeState> list_purge_records(const std::filesystem::path& dir, std::string_view workspace_id,
                                           std::string_view name);

}  // namespace korvel
