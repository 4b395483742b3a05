// channel.json: which workspace and channel a mirror directory holds, its
// state, when this machine last synced it, and one entry per session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/rows.hpp"
#include "foundation/error.hpp"
#include "sync/links.hpp"
#include "sync/sync_state.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr int kManifestVersion = 2;

// The recorded name when it is a plain file name naming a regular file (not
// a link) in dir; none otherwise.
std::optional<std::string> existing_mirror_file(const std::optional<std::string>& mirror_file,
                                                const std::filesystem::path& dir);

// One "sessions" element per row, in row order: the row's own keys, the
// mirror file when present, and the facts recorded in the row's object
// (nulls and zeros without them). Keys sorted.
std::vector<Json> channel_session_entry_json(const std::vector<LinkedSession>& rows,
                                             const std::map<std::string, ObjectState>& objects,
                                             const std::filesystem::path& dir);

// The manifest value (keys sorted at every level) with synced_at_unix null
// and no updated_at_unix. Touches no file.
Json build_channel_manifest(const SessionLink& link, const std::vector<LinkedSession>& sessions,
                            const std::filesystem::path& dir, const SyncState& state);

// Writes the sync state to state_path, then <dir>/channel.json with
// updated_at_unix = now and synced_at_unix = now when synced_now, else the
// existing manifest's positive value or null. Both pretty, 0600, atomic;
// the first failed write is returned and nothing after it is written.
Status stamp_channel_json(const std::filesystem::path& dir, const std::filesystem::path& state_path,
                          const SyncState& state, Json manifest, bool synced_now, double now);

// True when dir's channel.json names the workspace at /workspace/id.
bool mirror_holds_workspace(const std::filesystem::path& dir, const SafeId& workspace_id);

// synced_at_unix of the channel's manifest when it is a number above 0.
std::optional<double> mirror_synced_at(const SafeId& channel_id);

}  // namespace korvel
