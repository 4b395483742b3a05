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
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "foundation/wait_clock.hpp"
#include "platform/fs.hpp"

namespace korvel {

namespace fs = std::filesystem;

// Replaces path with bytes through a temporary file in the same directory
// (".<name>.<pid>.<counter>.tmp"), flushed and chmod-ed to exactly mode
// before the rename; then flushes the directory. On failure the target is
// untouched and the temporary file removed. Missing parents are made 0700.
// Temporary files of earlier writers of path that died first are removed
// before writing: they may hold secrets.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode);

// The owner and group a written file gets.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// write_file_atomic whose file, before the rename, also gets owner (needs
// the right to change owners: root).
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode, const FileOwner& owner);

// The temporary name write_file_atomic would use for path with this pid
// and counter value.
fs::path atomic_temp_path(const fs::path& path, long pid, std::uint64_t counter);

// Whose temporary files remove_atomic_temps takes.
enum class TempOwners {
  Gone,  // only those whose writer process no longer exists
  Any,   // all: the caller holds the record's lock, so no writer is running
};
// Removes write_file_atomic's temporary files for path; failures are ignored.
void remove_atomic_temps(const fs::path& path, TempOwners owners);

// Creates the parent of path with its missing ancestors, mode 0700.
Status create_parent_dir(const fs::path& path);
// Creates dir with its missing ancestors, each with mode (less the umask).
// An existing directory is fine and keeps its mode.
Status create_dir_all(const fs::path& dir, mode_t mode);
// Flushes the parent directory of path; failures are ignored.
void fsync_parent_dir(const fs::path& path);

// Why a file could not be opened or read.
struct FileFailure {
  int errnum = 0;      // the system's error (ENOENT for a missing file); 0 when refused
  CommandError error;  // for people: names the file
};

// Whether a link at the last component of a path is followed.
enum class LastLink { Follow, Refuse };

// Opens path with flags plus O_NONBLOCK and O_CLOEXEC (retried on EINTR)
// and keeps it only when it is a regular file, so that a FIFO or a device
// can neither block nor flood the caller. With LastLink::Refuse a link at
// the last component is refused as well.
std::expected<UniqueFd, FileFailure> open_regular(const fs::path& path, int flags, mode_t mode,
                                                  LastLink links);

// A record file larger than this is refused unread. Records are small (the
// largest, upload checkpoints of very long transcripts, stay under a few
// MiB); the cap only bounds what a damaged or hostile file can cost.
inline constexpr std::uint64_t kRecordCapBytes = 16 * 1024 * 1024;

// Reads a whole record file through open_regular (links followed). Refused:
// anything but a regular file, and a file over cap bytes.
std::expected<std::string, FileFailure> read_file(const fs::path& path, std::uint64_t cap = kRecordCapBytes);
// The record in path as parse (a record's parse_X) reads it; the error is
// the file's problem (a missing file included) or the parser's reason.
template <typename Parse>
[[nodiscard]] auto read_record_file(const fs::path& path, Parse parse)
    -> std::invoke_result_t<Parse, std::string_view> {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error().error.text());
  return parse(*text);
}

enum class LockKind { Shared, Exclusive };

// Lock files are opened through open_regular with LastLink::Refuse: a link
// there could make the lock, and its creation, land outside the home.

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

// The channel lock (locks/channel-<id>.lock) under wait seconds of 100 ms
// polling on clock; nullopt when the wait ran out.
Result<std::optional<UniqueFd>> lock_channel_shared_until(const SafeId& channel_id, std::uint64_t wait_secs,
                                                          const WaitClock& clock = steady_wait_clock());
Result<std::optional<UniqueFd>> lock_channel_exclusive_until(const SafeId& channel_id,
                                                             std::uint64_t wait_secs,
                                                             const WaitClock& clock = steady_wait_clock());
// The channel id of the workspace store lock: "store-<workspace id>"; the
// Usage error "invalid channel id '…'" when that is too long for an id.
Result<SafeId> store_lock_channel_id(const SafeId& workspace_id);

// One of the four slots locks/slots/slot-0..3, one try each in order;
// nullopt when all are held.
Result<std::optional<UniqueFd>> take_transfer_slot();
// dir_lock_path(dir) (created with dir when missing), one exclusive
// try; nullopt when held elsewhere.
Result<std::optional<UniqueFd>> try_lock_named(const fs::path& dir);

}  // namespace korvel
