#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenOwnerEnds) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(DurableFlush, FlushesFilesAndReportsErrno) {
  char name[] = "/tmp/korvel-flush-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  EXPECT_EQ(durable_flush(fd.get()), 0);
  EXPECT_EQ(durable_flush(-1), EBADF);
}

}  // namespace
}  // namespace korvel
