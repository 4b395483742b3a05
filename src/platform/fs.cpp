#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int durable_flush(int fd) {
  for (;;) {
#ifdef __APPLE__
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace korvel
