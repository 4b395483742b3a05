// The sessions of a mirrored channel's channel.json, read leniently: a
// damaged element is dropped, a damaged field takes its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts/session_facts.hpp"
#include "util/json.hpp"

namespace korvel {

struct ChannelSessionEntry {
  std::string vendor_session_id{};
  std::string client{};
  std::string owner_user_id{};
  std::string started_at{};        // "started_at", else "created_at"
  std::string last_activity_at{};  // defaults to started_at
  std::optional<std::string> path{};
  std::optional<std::string> source_title{};
  std::optional<std::string> left_at{};
  std::optional<Environment> environment{};
  std::uint64_t size_bytes = 0;
  std::uint64_t record_count = 0;

  bool operator==(const ChannelSessionEntry&) const = default;
};

// One element of the "sessions" array; nullopt when it is not an object or
// has no non-empty start time.
std::optional<ChannelSessionEntry> parse_session_entry(const Json& value);
// The elements of the array that read, in order.
std::vector<ChannelSessionEntry> collect_session_entries(const Json& values);

// The entries of manifest["sessions"] (none when it is not an array) whose
// path, when they have one, lies inside channel_dir. An entry pointing
// elsewhere is dropped whole.
std::vector<ChannelSessionEntry> mirrored_session_entries(const Json& manifest,
                                                          const std::filesystem::path& channel_dir);
// Drops the entries whose path lies outside channel_dir.
void drop_entries_outside(std::vector<ChannelSessionEntry>& entries,
                          const std::filesystem::path& channel_dir);

// A channel.json text read in one pass: the manifest without its "sessions"
// member, and the entries of that member when it is an array. A text that
// json::parse refuses (not JSON, a key given twice, a NUL byte, nested too
// deep) gives a null manifest and no entries.
struct ChannelManifest {
  Json manifest;
  std::vector<ChannelSessionEntry> sessions;
};
ChannelManifest parse_channel_manifest(std::string_view text);
// The channel.json of the mirror directory dir, the one way every reader
// takes it: parse_channel_manifest of its text; a file that is missing or
// cannot be read gives a null manifest and no entries.
ChannelManifest read_channel_manifest(const std::filesystem::path& dir);

// True when path names something strictly below dir, comparing normalised
// paths lexically.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace korvel
