/*
 * Thin wrappers over socket and thread calls that differ between Linux and macOS: opening a
 * close-on-exec stream socket, reading how many bytes still wait in its send queue, and naming the
 * calling thread.
 */
#include "platform/socket.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace korvel {

int open_stream_socket(int family) {
#ifdef __APPLE__
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    // close may overwrite errno, so the failing call's error is kept for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

std::optional<std::uint64_t> socket_unsent_bytes(int fd) {
  int value = -1;
#ifdef __APPLE__
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &value, &len) != 0) return std::nullopt;
#else
  if (::ioctl(fd, SIOCOUTQ, &value) != 0) return std::nullopt;
#endif
  // A negative count is treated as no answer.
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Linux takes names of at most 15 characters; a failure to set the name is ignored.
void name_current_thread(const char* name) {
#ifdef __APPLE__
  ::pthread_setname_np(name);
#else
  ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace korvel
