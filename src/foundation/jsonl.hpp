// JSON Lines logs: one compact JSON value per line, appended under the
// directory's .sync-log.lock and rotated to "<name>.jsonl.1" past 5 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/json.hpp"

namespace korvel {

// A log larger than this is rotated before the next append.
inline constexpr std::uint64_t kJsonlRotateBytes = 5 * 1024 * 1024;

// Appends value as one line to path. Creates the directory (0777 less the
// umask), its .sync-log.lock and the log (both 0600) as needed, rotates a
// log past kJsonlRotateBytes, and starts a new line when the last one was
// torn. Never fails towards the caller: a line that cannot be written is
// dropped, and so is one whose log or lock file is a link or not a
// regular file.
void append_jsonl(const std::filesystem::path& path, const Json& value);
// append_jsonl for several values in order, under one hold of the lock;
// the log is rotated between two of them as it would be between two appends.
void append_jsonl_lines(const std::filesystem::path& path, std::span<const Json> values);

// append_jsonl on log/sync.jsonl under the state home.
void append_sync_event(const Json& value);

}  // namespace korvel
