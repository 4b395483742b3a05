/*
 * Implements the file primitives of files.hpp on POSIX calls. Record writes go through
 * write_atomic: clear dead writers' temporaries, write a uniquely named temporary beside the
 * target, set owner and mode, flush, rename it over the target, then flush the directory. Opens go
 * through open_regular, which refuses anything but a regular file and turns errno into a
 * FileFailure whose message names the path. Locks are flock calls on descriptors from
 * open_lock_file, taken blocking, with one try, or by polling until a deadline; channel locks and
 * transfer slots are named lock files under the state paths.
 */
#include "foundation/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {

// Shared by all threads. Relaxed ordering is enough because only the uniqueness of each fetched
// value matters, not its order against other memory.
std::atomic<std::uint64_t> g_temp_counter{0};

// stat follows links, so a link to a directory counts as a directory.
bool dir_exists(const fs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p. Each directory it creates gets mode less the umask, or exactly
// mode when exact is set. Returns 0 or the errno.
int make_dirs(const fs::path& dir, mode_t mode, bool exact) {
  if (dir.empty()) return 0;
  // mkdir is tried once before any recursion, so an existing parent chain costs a single call.
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (exact) ::chmod(dir.c_str(), mode);
    return 0;
  }
  int err = errno;
  // EEXIST with a non-directory in the way becomes ENOTDIR. For errors other than ENOENT, a
  // directory that already exists is still accepted, e.g. EACCES on a directory that is already
  // there.
  if (err == EEXIST) return dir_exists(dir) ? 0 : ENOTDIR;
  if (err != ENOENT) return dir_exists(dir) ? 0 : err;
  fs::path parent = dir.parent_path();
  // Stops at the root, or at a relative path's first component whose parent is empty, and returns
  // the original ENOENT.
  if (parent.empty() || parent == dir) return err;
  if (int perr = make_dirs(parent, mode, exact)) return perr;
  // Second try once the parents exist; a directory made in the meantime by another process is
  // accepted through dir_exists.
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (exact) ::chmod(dir.c_str(), mode);
    return 0;
  }
  err = errno;
  return dir_exists(dir) ? 0 : err;
}

// Opened for writing with O_CREAT, so the first taker creates the lock file; flock works on any
// open descriptor.
std::expected<UniqueFd, FileFailure> open_for_lock(const fs::path& path, mode_t mode) {
  return open_regular(path, O_WRONLY | O_CREAT, mode, LastLink::Refuse);
}

// The error for people about path: the system's classification, with the
// path in front of the message.
CommandError about(const fs::path& path, CommandError error) {
  // A Transfer error keeps its text in fault.message and every other kind in message, so the path
  // prefix goes into the field that kind uses.
  std::string& message = error.kind == ErrorKind::Transfer ? error.fault.message : error.message;
  message = path.string() + ": " + message;
  return error;
}

// errnum 0 marks a refusal made by this code rather than a system error.
FileFailure refused(const fs::path& path, std::string_view why) {
  return {0, CommandError::other(path.string() + " " + std::string(why))};
}

FileFailure open_failure(const fs::path& path, int err) {
  struct stat st {};
  // Refusals the kernel reports as other errors: a link met with
  // O_NOFOLLOW, a FIFO without a reader opened for writing.
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return refused(path, "is a symbolic link, which is not followed");
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return refused(path, "is not a regular file");
  // Any other errno keeps the system's classification, with the path put in front of the message.
  return {err, about(path, io_error_to_error(err))};
}

// The temporary file's stand-in for the target's name.
std::string temp_final_name(const fs::path& path) {
  // An empty or non-UTF-8 file name is replaced, so atomic_temp_path and remove_atomic_temps
  // derive the same prefix from the same path.
  std::string name = path.filename().string();
  return name.empty() || !utf8::valid(name) ? "korvel" : name;
}

// The writer's pid when the middle of a temporary name is "<pid>.<counter>",
// both decimal.
std::optional<pid_t> temp_owner(std::string_view middle) {
  // The end check rejects trailing characters, e.g. "12x", which from_chars alone would accept as
  // 12; an empty part or one that overflows the type also fails.
  auto whole_number = [](std::string_view text, auto& value) {
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && err == std::errc() && end == text.data() + text.size();
  };
  auto dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  std::uint64_t counter = 0;
  // A negative pid parses, hence the pid <= 0 test. E.g. middle "4242.7" gives 4242, while "0.7",
  // "-1.7" or "4242" with no dot give nullopt; the counter is checked only for its form.
  if (!whole_number(middle.substr(0, dot), pid) || pid <= 0) return std::nullopt;
  if (!whole_number(middle.substr(dot + 1), counter)) return std::nullopt;
  return pid;
}

Result<std::optional<UniqueFd>> lock_channel_until(const SafeId& channel_id, LockKind kind,
                                                   std::uint64_t wait_secs, const WaitClock& clock) {
  auto fd = open_lock_file(channel_lock_path(channel_id));
  if (!fd) return std::unexpected(fd.error());
  // Polls every 100 ms. If the wait runs out or a try fails, fd is dropped and closed, so nothing
  // stays held.
  auto taken = try_lock_until(fd->get(), kind, wait_secs, std::chrono::milliseconds(100), clock);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  return std::move(*fd);
}

// One exclusive try on an opened lock file: the descriptor, nullopt when
// held elsewhere, or the failure. The descriptor is closed unless returned.
Result<std::optional<UniqueFd>> try_once(Result<UniqueFd> fd) {
  if (!fd) return std::unexpected(fd.error());
  auto taken = try_lock(fd->get(), LockKind::Exclusive);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  return std::move(*fd);
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode,
                    const std::optional<FileOwner>& owner) {
  // Parents come first because the temporary lives in the target's directory; then leftovers of
  // dead writers are removed before a new temporary is added.
  if (auto ok = create_parent_dir(path); !ok) return ok;
  remove_atomic_temps(path, TempOwners::Gone);
  std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  // The pid plus a per-process counter keeps names distinct across threads and processes, and
  // O_EXCL below fails rather than reuse a file that is already there.
  fs::path temp = atomic_temp_path(path, static_cast<long>(::getpid()), counter);

  // The mode given to open is still reduced by the umask; the fchmod below sets it exactly.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  int err = fd ? 0 : errno;
  if (!err) err = write_all(fd.get(), bytes);
  // Each step runs only when all earlier ones succeeded, so err holds the first failure.
  if (!err && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) err = errno;
  // Exact mode whatever the umask; set before the flush so that the flush
  // covers it.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = durable_flush(fd.get());
  // rename swaps the target in one step within the same directory, so readers see either the old
  // content or the new.
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    // Closed before unlinking. The target is untouched because rename was the last step that could
    // fail.
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(io_error_to_error(err));
  }
  fd.reset();
  // Flushing the directory makes the rename itself durable; a failure here is not reported.
  fsync_parent_dir(path);
  return {};
}

}  // namespace

// E.g. path "home/state.json", pid 4242 and counter 7 give "home/.state.json.4242.7.tmp". A path
// with no file name, such as "dir/", puts the temporary inside it: "dir/.korvel.4242.7.tmp".
fs::path atomic_temp_path(const fs::path& path, long pid, std::uint64_t counter) {
  std::string temp =
      "." + temp_final_name(path) + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
  if (!path.has_filename()) return path / temp;
  return path.parent_path() / temp;
}

// Matches the prefix and ".tmp" suffix that atomic_temp_path builds, with a "<pid>.<counter>"
// middle; names that do not parse are left alone. With Gone, files whose pid still runs are kept.
// An error opening or advancing the directory ends the scan without a report.
void remove_atomic_temps(const fs::path& path, TempOwners owners) {
  const fs::path dir = path.has_filename() ? path.parent_path() : path;
  const std::string prefix = "." + temp_final_name(path) + ".";
  std::error_code ec;
  // An empty directory part, as for a bare "state.json", means the current directory.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view middle(name);
    middle.remove_prefix(prefix.size());
    middle.remove_suffix(4);
    auto pid = temp_owner(middle);
    if (!pid) continue;
    if (owners == TempOwners::Gone && process_exists(*pid)) continue;
    ::unlink(it->path().c_str());
  }
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_atomic(path, bytes, mode, std::nullopt);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode, const FileOwner& owner) {
  return write_atomic(path, bytes, mode, owner);
}

// Nothing is done when the parent already exists, so it keeps its mode; only newly made
// directories are set to exactly 0700.
Status create_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path || dir_exists(parent)) return {};
  if (int err = make_dirs(parent, 0700, true)) return std::unexpected(io_error_to_error(err));
  return {};
}

Status create_dir_all(const fs::path& dir, mode_t mode) {
  if (int err = make_dirs(dir, mode, false)) return std::unexpected(io_error_to_error(err));
  return {};
}

void fsync_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent and is skipped rather than flushing the current
  // directory.
  if (parent.empty()) return;
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) durable_flush(fd.get());
}

std::expected<UniqueFd, FileFailure> open_regular(const fs::path& path, int flags, mode_t mode,
                                                  LastLink links) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; reads of a regular file are not
  // affected by it.
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (links == LastLink::Refuse) flags |= O_NOFOLLOW;
  int raw;
  do raw = ::open(path.c_str(), flags, mode);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(open_failure(path, errno));
  UniqueFd fd(raw);
  struct stat st {};
  // fstat runs on the descriptor, not the path, so the type checked is that of the file actually
  // opened.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileFailure{errno, about(path, errno_to_error())});
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "is not a regular file"));
  return fd;
}

std::expected<std::string, FileFailure> read_file(const fs::path& path, std::uint64_t cap) {
  auto fd = open_regular(path, O_RDONLY, 0, LastLink::Follow);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto too_large = [&] {
    // The limit is shown in whole MiB, e.g. kRecordCapBytes (16777216) gives "16 MiB".
    std::string limit = std::to_string(cap >> 20) + " MiB";
    return refused(path, cap == kRecordCapBytes ? "is larger than the " + limit + " a record may hold"
                                                : "is larger than the " + limit + " korvel reads");
  };
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(FileFailure{errno, about(path, errno_to_error())});
  // The size from fstat refuses an oversized file unread and sizes the reserve; the cap is checked
  // again on every chunk.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure{errno, about(path, errno_to_error())});
    }
    // End of file; a file that shrank while being read just yields fewer bytes.
    if (n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > cap) return std::unexpected(too_large());
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<UniqueFd> lock_file_exclusive(const fs::path& path) {
  if (auto ok = create_parent_dir(path); !ok) return std::unexpected(ok.error());
  auto fd = open_for_lock(path, 0600);
  if (!fd) return std::unexpected(std::move(fd.error().error));
  if (auto ok = lock_wait(fd->get(), LockKind::Exclusive); !ok) return std::unexpected(ok.error());
  return std::move(*fd);
}

Result<UniqueFd> open_lock_file(const fs::path& path, mode_t mode) {
  fs::path parent = path.parent_path();
  if (!parent.empty())
    if (auto ok = create_dir_all(parent, 0777); !ok) return std::unexpected(ok.error());
  auto fd = open_for_lock(path, mode);
  if (!fd) return std::unexpected(std::move(fd.error().error));
  return std::move(*fd);
}

Result<UniqueFd> open_and_lock(const fs::path& path, LockKind kind, mode_t mode) {
  auto fd = open_lock_file(path, mode);
  if (!fd) return fd;
  if (auto ok = lock_wait(fd->get(), kind); !ok) return std::unexpected(ok.error());
  return fd;
}

Status lock_wait(int fd, LockKind kind) {
  // An interrupted flock is retried; any other error ends the wait.
  while (::flock(fd, kind == LockKind::Shared ? LOCK_SH : LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(errno_to_error());
  return {};
}

Result<bool> try_lock(int fd, LockKind kind) {
  int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (::flock(fd, op) == 0) return true;
  // EWOULDBLOCK means another descriptor holds a conflicting lock.
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(errno_to_error());
}

// Time is both read and slept through clock. Elapsed time is cut to whole seconds, so wait_secs 2
// with a 100 ms step makes about twenty tries before returning false, and wait_secs 0 returns
// after the first failed try.
Result<bool> try_lock_until(int fd, LockKind kind, std::uint64_t wait_secs, std::chrono::milliseconds step,
                            const WaitClock& clock) {
  auto start = clock.now();
  for (;;) {
    auto taken = try_lock(fd, kind);
    if (!taken || *taken) return taken;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    if (static_cast<std::uint64_t>(elapsed.count()) >= wait_secs) return false;
    clock.sleep(step);
  }
}

Result<SafeId> store_lock_channel_id(const SafeId& workspace_id) {
  // The combined text is checked again as an id, so the prefix can make an otherwise valid
  // workspace id too long.
  return SafeId::check("channel id", "store-" + workspace_id.str());
}

Result<std::optional<UniqueFd>> lock_channel_shared_until(const SafeId& channel_id, std::uint64_t wait_secs,
                                                          const WaitClock& clock) {
  return lock_channel_until(channel_id, LockKind::Shared, wait_secs, clock);
}

Result<std::optional<UniqueFd>> lock_channel_exclusive_until(const SafeId& channel_id,
                                                             std::uint64_t wait_secs,
                                                             const WaitClock& clock) {
  return lock_channel_until(channel_id, LockKind::Exclusive, wait_secs, clock);
}

Result<std::optional<UniqueFd>> take_transfer_slot() {
  // Slots are tried in order 0 to 3, one non-blocking try each. The first free slot is returned,
  // and an error on any slot stops the search.
  for (int i = 0; i < 4; ++i) {
    auto slot = try_once(open_lock_file(transfer_slot_path(i)));
    if (!slot || *slot) return slot;
  }
  return std::nullopt;
}

Result<std::optional<UniqueFd>> try_lock_named(const fs::path& dir) {
  return try_once(open_lock_file(dir_lock_path(dir)));
}

}  // namespace korvel
