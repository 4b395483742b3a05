// Atomic record writes, parent directories, lock files and timed waits,
// channel locks and the machine-wide transfer slots.
//
// A held lock is the open descriptor handed to the caller; closing it, or
// the end of the process, releases the lock. Every taker opens its own
// descriptor, so threads of one process exclude each other as processes do.
// All descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/wait_clock.hpp"
#include "platform/fs.hpp"

namespace korvel {

namespace fs = std::filesystem;

// Replaces path with bytes through a temporary file in the same directory
// (".<name>.<pid>.<counter>.tmp"), flushed and chmod-ed to exactly mode
// before the rename; then flushes the directory. On failure the target is
// untouched and the temporary file removed. Missing parents are made 0700.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode);

// The temporary name write_file_atomic would use for path with this pid
// and counter value.
fs::path atomic_temp_path(const fs::path& path, long pid, std::uint64_t counter);

// Creates the parent of path with its missing ancestors, mode 0700.
Status create_parent_dir(const fs::path& path);
// Creates dir with its missing ancestors, each with mode (less the umask).
// An existing directory is fine and keeps its mode.
Status create_dir_all(const fs::path& dir, mode_t mode);
// Flushes the parent directory of path; failures are ignored.
void fsync_parent_dir(const fs::path& path);

// Reads a whole file. The error is the errno (ENOENT for a missing file).
std::expected<std::string, int> read_file(const fs::path& path);

enum class LockKind { Shared, Exclusive };

// Opens (creating, mode 0600) the lock file and blocks until it holds it
// exclusively. Missing parents are made 0700.
Result<UniqueFd> lock_file_exclusive(const fs::path& path);
// Opens the lock file for writing, creating it with mode (less the umask)
// and its parent with 0777 less the umask. No lock is taken.
Result<UniqueFd> open_lock_file(const fs::path& path, mode_t mode = 0600);
// Blocks until the lock is taken; a signal ends the wait with an error.
Status lock_wait(int fd, LockKind kind);
// open_lock_file, then lock_wait.
Result<UniqueFd> open_and_lock(const fs::path& path, LockKind kind, mode_t mode = 0600);
// One non-blocking lock try: true when taken, false when held elsewhere.
Result<bool> try_lock(int fd, LockKind kind);
// Non-blocking tries every step until the whole seconds elapsed since the
// first try reach wait (a wait of 0 is a single try). true when taken.
Result<bool> try_lock_until(int fd, LockKind kind, std::uint64_t wait_secs, std::chrono::milliseconds step,
                            const WaitClock& clock = steady_wait_clock());

// locks/channel-<channel id>.lock under the state home.
fs::path channel_lock_path(std::string_view channel_id);
// The channel lock under wait seconds of 100 ms polling; nullopt when the
// wait ran out. The id must pass is_safe_id.
Result<std::optional<UniqueFd>> lock_channel_shared_until(std::string_view channel_id,
                                                          std::uint64_t wait_secs);
Result<std::optional<UniqueFd>> lock_channel_exclusive_until(std::string_view channel_id,
                                                             std::uint64_t wait_secs);
// The channel id of the workspace store lock: "store-<workspace id>".
std::string store_lock_channel_id(std::string_view workspace_id);

// One of the four slots locks/slots/slot-0..3, one try each in order;
// nullopt when all are held.
Result<std::optional<UniqueFd>> take_transfer_slot();
// The file .lock inside dir (created with dir when missing), one exclusive
// try; nullopt when held elsewhere.
Result<std::optional<UniqueFd>> try_lock_named(const fs::path& dir);

}  // namespace korvel
