// .sync-state.json: what this machine has moved for one mirror directory
// (downloaded objects) or one workspace store (published uploads).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "facts/session_facts.hpp"
#include "foundation/error.hpp"
#include "store/layout.hpp"

namespace korvel {

// Every writer stamps this version; readers accept any.
inline constexpr std::uint32_t kSyncStateVersion = 6;

// One downloaded or materialized session of a channel mirror.
struct ObjectState {
  std::string etag;  // the layout tag
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  CommittedLayout layout;
  std::optional<std::string> mirror_file;
  std::optional<SessionFacts> facts;
  double materialized_unix = 0;

  bool operator==(const ObjectState&) const = default;
};

// One session this machine published to the workspace store.
struct UploadState {
  std::uint64_t size = 0;
  double mtime = 0;
  std::string etag;
  std::optional<std::string> sha256;
  CommittedLayout layout;
  double reclaim_due_unix = 0;

  bool operator==(const UploadState&) const = default;
};

// Entries are held sorted by the bytes of their keys.
struct SyncState {
  std::uint32_t version = 0;
  std::map<std::string, ObjectState> objects;  // "sessions/<session id>.jsonl"
  std::map<std::string, UploadState> uploads;  // session id
  double verified_marker_unix = 0;

  bool operator==(const SyncState&) const = default;
};

// "sessions/<session id>.jsonl", the object key of a session.
std::string object_key(std::string_view session_id);
// The id of a key of that form, else nullopt.
std::optional<std::string> object_key_session(std::string_view key);

// The recorded mirror file when it is a plain file name; any other value
// (empty, with '/', "." or "..") counts as none, so a record can never name
// a path outside its directory.
std::optional<std::string> recorded_mirror_file(const ObjectState& object);

// The record in bytes, or why it is unusable: not one JSON object, a key
// twice inside one record, a required key missing, a value of the wrong
// type anywhere. A repeated entry key keeps the last entry.
[[nodiscard]] std::expected<SyncState, std::string> parse_sync_state(std::string_view bytes);
// Pretty JSON (two-space indent, no final newline) in the declared key
// order, entries sorted, optional and zero fields left out. The version
// written is always kSyncStateVersion, whatever the state was read with.
std::string encode_sync_state(const SyncState& state);
// The file at path; nullopt when missing, unreadable or unusable (the empty
// state).
std::optional<SyncState> read_sync_state(const std::filesystem::path& path);
// encode_sync_state written to path (0600, atomic).
Status write_sync_state(const std::filesystem::path& path, const SyncState& state);

}  // namespace korvel
