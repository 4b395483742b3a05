// File descriptors, the durable flush and the regular-file checks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel {

// An owned file descriptor: closed when the owner ends. For lock files,
// closing the descriptor releases the lock.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The write call write_all makes; tests give their own.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of bytes to fd, retrying interruptions and continuing short
// writes. 0, or the errno of the write that failed; EIO when a write takes
// nothing, so a descriptor that stops taking bytes fails instead of
// spinning.
int write_all(int fd, std::string_view bytes, WriteCall write = ::write);

// Copies at most count bytes from in to out at their file offsets, inside
// the kernel, without a buffer in the process. The count copied (0 at the
// end of in), or -1 with errno; ENOSYS where the system has no such call,
// and EXDEV, EINVAL or EOPNOTSUPP where it refuses these files: then the
// bytes are to go through a buffer.
ssize_t copy_in_kernel(int in, int out, std::size_t count);

// The call a FileCopier makes to copy inside the kernel; tests give their
// own.
using KernelCopyCall = ssize_t (*)(int in, int out, std::size_t count);

// Copies one file's bytes to another in steps: inside the kernel while it
// takes these files, else (from its first refusal on) through a buffer of
// the copier's own, so a copy that runs beside other large buffers adds
// none where the kernel can do it.
class FileCopier {
 public:
  explicit FileCopier(KernelCopyCall kernel = copy_in_kernel) : kernel_(kernel) {}

  // Copies the next bytes of in to out at their file offsets, at most
  // count. The count copied, 0 at the end of in, or -1 with errno of the
  // read, write or copy that failed; interruptions are retried.
  ssize_t step(int in, int out, std::size_t count);

 private:
  KernelCopyCall kernel_;
  std::vector<char> buffer_;  // empty while the kernel copies
};

// Flushes a file or directory descriptor to stable storage: F_FULLFSYNC on
// macOS, fsync elsewhere; retried on EINTR. Returns 0 or the errno.
int durable_flush(int fd);

// True when anything is at the path, a symbolic link taken as itself (a
// dangling link exists); nothing is followed.
bool exists_as_is(const std::filesystem::path& path);

// True when the path opens for reading and is a regular file. Opens
// without blocking, so a FIFO answers false at once instead of hanging.
bool opens_as_regular_file(const std::filesystem::path& path);

// The flush call copy_file_clone makes; tests give their own.
using FlushCall = int (*)(int fd);

// Copies the regular file from to a new or truncated file to (created with
// mode, less the umask): a copy-on-write clone where the file system offers
// one, else the bytes. The copy is flushed by flush before this returns, so
// a rename of it into place never shows the name before the bytes. A link
// at to is refused. Gives the error, or none.
std::error_code copy_file_clone(const std::filesystem::path& from, const std::filesystem::path& to,
                                mode_t mode, FlushCall flush = durable_flush);

// A regular file's size and modification time (unix seconds with the
// fraction).
struct RegularFileStat {
  std::uint64_t size = 0;
  double mtime = 0;
};
// Whether a final symbolic link is followed.
enum class Follow { No, Yes };
// The path's stat when it names a regular file (a final link followed only
// with Follow::Yes); nullopt otherwise or when it cannot be read.
std::optional<RegularFileStat> regular_file_stat(const std::filesystem::path& path, Follow follow);

}  // namespace korvel
