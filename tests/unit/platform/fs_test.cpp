/*
 * Tests the descriptor and file helpers: UniqueFd ownership, write_all and durable_flush,
 * copy_file_clone with an injected flush, FileCopier with an injected kernel copy, and the
 * link-aware path checks. The injected write, flush and kernel-copy functions keep their state in
 * globals. Each case resets those globals before its call, so no case sees what the one before it
 * left.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace korvel {
namespace {

// F_GETFD fails with -1 on a descriptor number that is not open, so this shows whether an owner
// has closed it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenOwnerEnds) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership moves from a to b to c. is_open being still true inside the block shows that no
    // moved-from owner closed raw early; only c's end closes it.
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
  // release hands the number back unclosed and leaves d empty, so d's destructor closes nothing
  // and the test closes kept itself.
  int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

// A scripted write call: each step takes up to `takes` bytes, or fails
// with `err`; past the script a call takes nothing, and a caller that asks
// again anyway gets EDOM.
struct WriteStep {
  ssize_t takes;
  int err;
};
std::vector<WriteStep> g_script;
std::size_t g_calls = 0;
std::string g_written;

// Past the script, the first call returns 0, a write that took nothing. A further call returns -1
// with EDOM, which no case expects. For "short writes", the steps take 2, 1 and 3 bytes of
// "abcdef", appending "ab", "c" and "def".
ssize_t scripted_write(int, const void* data, std::size_t size) {
  const std::size_t step = g_calls++;
  if (step == g_script.size()) return 0;
  if (step > g_script.size()) return errno = EDOM, -1;
  const WriteStep& s = g_script[step];
  if (s.takes < 0) return errno = s.err, -1;
  const std::size_t n = std::min(size, static_cast<std::size_t>(s.takes));
  g_written.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

TEST(WriteAll, FinishesOrFailsButNeverSpins) {
  struct Case {
    const char* name;
    std::vector<WriteStep> script;
    int result;
    std::string written;
  } cases[] = {
      {"whole", {{100, 0}}, 0, "abcdef"},
      {"short writes", {{2, 0}, {1, 0}, {3, 0}}, 0, "abcdef"},
      {"interrupted", {{-1, EINTR}, {-1, EINTR}, {6, 0}}, 0, "abcdef"},
      {"io error", {{2, 0}, {-1, EIO}}, EIO, "ab"},
      {"no space", {{-1, ENOSPC}}, ENOSPC, ""},
      {"takes nothing", {{3, 0}}, EIO, "abc"},
      {"would block", {{-1, EAGAIN}}, EAGAIN, ""},
  };
  // At most one call past the script means write_all stops after a zero-byte write instead of
  // asking again.
  for (const auto& c : cases) {
    g_script = c.script;
    g_calls = 0;
    g_written.clear();
    // The result is 0 once every byte is written, otherwise the errno of the failure. EINTR is
    // retried, EAGAIN and ENOSPC are returned, and a write that takes nothing becomes EIO, keeping
    // the bytes already written.
    EXPECT_EQ(write_all(-1, "abcdef", scripted_write), c.result) << c.name;
    EXPECT_EQ(g_written, c.written) << c.name;
    EXPECT_LE(g_calls, c.script.size() + 1) << c.name;
  }
  g_script = {};
  g_calls = 0;
  EXPECT_EQ(write_all(-1, "", scripted_write), 0);
  EXPECT_EQ(g_calls, 0u);
}

TEST(WriteAll, RealDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(write_all(write_end.get(), "line\n"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "line\n");
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(write_all(full.get(), "x"), ENOSPC);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

TEST(DurableFlush, FlushesFilesAndReportsErrno) {
  char name[] = "/tmp/korvel-flush-XXXXXX";
  // The name is unlinked at once; the open descriptor keeps the file alive for the flush.
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  EXPECT_EQ(durable_flush(fd.get()), 0);
  EXPECT_EQ(durable_flush(-1), EBADF);
}

// What the injected flush saw of the descriptor it was given.
struct SeenFlush {
  int calls = 0;
  struct stat at_flush {};
  int answer = 0;
};
SeenFlush seen_flush;

// fstat at flush time records which file was flushed and its size then, for comparison with the
// finished copy.
int recording_flush(int fd) {
  ++seen_flush.calls;
  ::fstat(fd, &seen_flush.at_flush);
  return seen_flush.answer;
}

TEST(CopyFileClone, TheCopyIsFlushedWholeBeforeItReturns) {
  testing::TempDir tmp(false);
  // Under umask 022 a mode of 0666 ends as 0644 and 0600 stays 0600, showing that the given mode
  // passes through the umask.
  testing::ScopedUmask umask(022);
  const std::filesystem::path from = tmp.path() / "from";
  const std::string bytes(3 * (1 << 20) + 17, 'k');  // more than one read's worth
  std::ofstream(from, std::ios::binary) << bytes;
  struct Case {
    const char* name;
    mode_t mode;
    int flush_answer;  // also the error expected
    std::filesystem::perms perms;
  } cases[] = {
      {"private", 0600, 0, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write},
      {"shared", 0666, 0, std::filesystem::perms(0644)},
      {"flush fails", 0600, EIO, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write},
  };
  for (const Case& c : cases) {
    const std::filesystem::path to = tmp.path() / c.name;
    // copy_file_clone returns the flush's answer. A failing flush therefore fails the copy with
    // that error, yet the file is still there.
    seen_flush = SeenFlush{.answer = c.flush_answer};
    EXPECT_EQ(copy_file_clone(from, to, c.mode, recording_flush).value(), c.flush_answer) << c.name;
    struct stat copied {};
    ASSERT_EQ(::stat(to.c_str(), &copied), 0) << c.name;
    EXPECT_EQ(seen_flush.calls, 1) << c.name;
    // Same inode and full size at flush time mean the single flush ran on the destination after
    // its last byte was written.
    EXPECT_EQ(seen_flush.at_flush.st_ino, copied.st_ino) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(seen_flush.at_flush.st_size), bytes.size()) << c.name;
    EXPECT_EQ(std::filesystem::status(to).permissions(), c.perms) << c.name;
  }
}

// The kernel copy a FileCopier is given: copies through the real call
// until `refuse_after` calls were made, then fails with `error`.
struct KernelScript {
  int refuse_after = 0;
  int error = 0;
  int calls = 0;
};
KernelScript kernel_script;

// Refused calls also raise the counter. With refuse_after 2, two calls copy through copy_in_kernel
// and the third fails with the scripted errno.
ssize_t scripted_kernel_copy(int in, int out, std::size_t count) {
  if (kernel_script.calls++ >= kernel_script.refuse_after) {
    errno = kernel_script.error;
    return -1;
  }
  return copy_in_kernel(in, out, count);
}

TEST(FileCopier, CopiesEveryByteWhereverTheKernelStops) {
  testing::TempDir tmp(false);
  const std::filesystem::path from = tmp.path() / "from";
  std::string bytes;
  // Numbered lines make every chunk different, so a chunk copied twice, skipped or misplaced fails
  // the comparison.
  for (std::size_t i = 0; bytes.size() < 3 * (1 << 20) + 17; ++i) bytes += std::to_string(i) + '\n';
  std::ofstream(from, std::ios::binary) << bytes;
  struct Case {
    const char* name;
    KernelScript script;
    int error;  // of the copy; 0 when every byte arrives
  } cases[] = {
      {"the kernel copies all", {1 << 20, 0}, 0}, {"no such call", {0, ENOSYS}, 0},
      {"other file systems", {0, EXDEV}, 0},      {"refused after two steps", {2, EOPNOTSUPP}, 0},
      {"refused files", {0, EINVAL}, 0},          {"a failing disk", {1, EIO}, EIO},
  };
  for (const Case& c : cases) {
    kernel_script = c.script;
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const std::filesystem::path to = tmp.path() / c.name;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out) << c.name;
    FileCopier copier(scripted_kernel_copy);
    ssize_t n = 0;
    while ((n = copier.step(in.get(), out.get(), 1 << 20)) > 0) {
    }
    // ENOSYS, EXDEV, EOPNOTSUPP and EINVAL from the kernel copy, even after steps already done,
    // still end with every byte copied. EIO after one step is the copy's error.
    EXPECT_EQ(n < 0 ? errno : 0, c.error) << c.name;
    if (c.error) continue;
    std::ifstream copied(to, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copied), {}) == bytes) << c.name;
  }

  // Through the buffer, a write that fails is the copy's error.
  kernel_script = {0, EXDEV};
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(in && full);
  FileCopier copier(scripted_kernel_copy);
  // EXDEV on the first call sends the copy through the buffer. The buffer's write to /dev/full
  // fails, so step returns -1 with ENOSPC, not EXDEV.
  EXPECT_EQ(copier.step(in.get(), full.get(), 1 << 20), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(PathChecks, LinksAreTakenAsThemselvesUnlessFollowed) {
  testing::TempDir tmp(false);
  const std::filesystem::path file = tmp.path() / "file";
  const std::filesystem::path to_file = tmp.path() / "to-file";
  const std::filesystem::path dangling = tmp.path() / "dangling";
  std::ofstream(file) << "abc";
  std::filesystem::create_symlink(file, to_file);
  std::filesystem::create_symlink(tmp.path() / "missing", dangling);
  struct Case {
    std::filesystem::path path;
    bool exists;
    bool regular_as_is;
    bool regular_followed;
  } cases[] = {
      {file, true, true, true},
      {to_file, true, false, true},
      {dangling, true, false, false},
      {tmp.path(), true, false, false},
      {tmp.path() / "missing", false, false, false},
  };
  for (const Case& c : cases) {
    // exists_as_is looks at the link itself, so a dangling link exists. Follow::No rejects every
    // link; Follow::Yes accepts only a link to a regular file; a directory is never regular.
    EXPECT_EQ(exists_as_is(c.path), c.exists) << c.path;
    EXPECT_EQ(regular_file_stat(c.path, Follow::No).has_value(), c.regular_as_is) << c.path;
    EXPECT_EQ(regular_file_stat(c.path, Follow::Yes).has_value(), c.regular_followed) << c.path;
  }
  EXPECT_EQ(regular_file_stat(to_file, Follow::Yes)->size, 3u);
}

}  // namespace
}  // namespace korvel
