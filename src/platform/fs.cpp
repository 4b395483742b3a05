/*
 * Implements the descriptor owner, complete writes, file copying, the durable flush and stat
 * checks. copy_file_clone first tries a copy-on-write clone (fclonefileat on macOS, FICLONE
 * elsewhere) and otherwise runs FileCopier steps. A FileCopier uses copy_in_kernel until the
 * kernel refuses, then switches for good to its own 1 MiB buffer. Every successful copy ends with
 * the flush call.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#ifdef __APPLE__
#include <sys/clonefile.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace korvel {

void UniqueFd::reset(int fd) {
  // A negative descriptor is not closed, so resetting an empty owner only stores fd.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view bytes, WriteCall write) {
  // A short write drops the bytes it took and writes the rest again: 10 bytes taken as 6 and then
  // 4 return 0 after two calls.
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t copy_in_kernel(int in, int out, std::size_t count) {
#ifdef __APPLE__
  (void)in;
  (void)out;
  (void)count;
  errno = ENOSYS;
  return -1;
#else
  // Null offsets make copy_file_range use and advance both descriptors' own file offsets, as the
  // buffered path does.
  return ::copy_file_range(in, nullptr, out, nullptr, count, 0);
#endif
}

ssize_t FileCopier::step(int in, int out, std::size_t count) {
  for (;;) {
    // An empty buffer means the kernel is still in use. After one refusal with one of the four
    // errnos the buffer is allocated and never emptied, so every later step skips the kernel.
    if (buffer_.empty()) {
      const ssize_t n = kernel_(in, out, count);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return -1;
      buffer_.resize(std::size_t{1} << 20);
    }
    // One read of at most count and the buffer size, written out in full, so each step copies what
    // that read gave.
    const ssize_t n = ::read(in, buffer_.data(), std::min(count, buffer_.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    if (int err = write_all(out, {buffer_.data(), static_cast<std::size_t>(n)})) {
      errno = err;
      return -1;
    }
    return n;
  }
}

int durable_flush(int fd) {
  for (;;) {
#ifdef __APPLE__
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    // Any failure other than EINTR returns its errno.
    if (errno != EINTR) return errno;
  }
}

bool opens_as_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // fstat checks the descriptor just opened, so the answer is about the very file that was opened.
  return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::error_code copy_file_clone(const std::filesystem::path& from, const std::filesystem::path& to,
                                mode_t mode, FlushCall flush) {
  // errno is read right after the failing call, before anything else can change it.
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  auto flushed = [flush](int fd) { return std::error_code(flush(fd), std::generic_category()); };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
#ifdef __APPLE__
  // clonefile wants a new name: the old copy goes first.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return last_error();
  // When the clone fails, the code falls through to the ordinary open and byte copy below; a clone
  // that succeeds is reopened only so that it can be flushed.
  if (::fclonefileat(in.get(), AT_FDCWD, to.c_str(), 0) == 0) {
    UniqueFd clone(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!clone) return last_error();
    return flushed(clone.get());
  }
#endif
  // O_TRUNC rewrites an existing file, and O_NOFOLLOW makes the open fail when to is a symbolic
  // link.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return last_error();
#ifndef __APPLE__
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return flushed(out.get());
#endif
  FileCopier copier;
  for (;;) {
    // Up to 1 MiB per step; 0 means the end of in, after which the copy is flushed.
    const ssize_t n = copier.step(in.get(), out.get(), std::size_t{1} << 20);
    if (n < 0) return last_error();
    if (n == 0) return flushed(out.get());
  }
}

bool exists_as_is(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<RegularFileStat> regular_file_stat(const std::filesystem::path& path, Follow follow) {
  struct stat st {};
  // With Follow::No, lstat describes a final link itself, which is not a regular file, so a link
  // gives nullopt.
  if ((follow == Follow::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
#ifdef __APPLE__
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  // Nanoseconds become the fraction: tv_sec 12 with tv_nsec 250000000 gives 12.25.
  return RegularFileStat{static_cast<std::uint64_t>(st.st_size),
                         static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9};
}

}  // namespace korvel
