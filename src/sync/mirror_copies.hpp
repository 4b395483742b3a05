// Copies of a session's snapshot that already lie on this machine (in the
// workspace's other channel mirrors or its export), which a download may
// take its bytes from instead of fetching them. Only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/names.hpp"
#include "store/checkpoint.hpp"
#include "store/staging.hpp"
#include "sync/sync_state.hpp"

namespace korvel {

// The copy an object of dir's sync state records: none without a plain
// mirror_file. The file itself is not looked at.
std::optional<MirrorCopy> local_copy_of(const std::filesystem::path& dir, const ObjectState& object);

// A copy of that size that records that sha256.
bool copy_matches(const std::optional<MirrorCopy>& copy, std::uint64_t size, const std::string& sha256);

// Looks through mirror/, export/<workspace id> and own_dir's parent (each
// once, in path order) for channel directories of the workspace other than
// own_dir and not ".store", whose sync state records the session with a
// mirror file that is a regular file. The first copy of the wanted size and
// SHA-256 wins at once; else the copy of the wanted generation with the
// most segments (the first on a tie); else none.
std::optional<MirrorCopy> scan_mirror_copies(const SafeId& workspace_id, const std::filesystem::path& own_dir,
                                             const SafeId& session_id, const DownloadJob& wanted);

}  // namespace korvel
