#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "foundation/files.hpp"
#include "support/child.hpp"
#include "support/needs.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::mode_of;
using testing::run_in_child;
using testing::TempDir;

std::string read_or_missing(const fs::path& p) { return read_file(p).value_or("<missing>"); }

int count_temp_files(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(".tmp")) ++n;
  return n;
}

TEST(AtomicWrite, ExactModesWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  } cases[] = {{022, 0600}, {077, 0600}, {077, 0644}, {0, 0600}, {0277, 0600}, {022, 0640}};
  for (const auto& c : cases) {
    TempDir tmp;
    testing::ScopedUmask mask(c.umask);
    fs::path target = tmp.path() / "a" / "b" / "config.json";
    ASSERT_TRUE(write_file_atomic(target, "{}", c.mode));
    EXPECT_EQ(mode_of(target), static_cast<int>(c.mode)) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700) << std::oct << c.umask;
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700) << std::oct << c.umask;
    EXPECT_EQ(read_or_missing(target), "{}");
    // Replacing keeps the exact mode too.
    ASSERT_TRUE(write_file_atomic(target, "{\"k\":1}", c.mode));
    EXPECT_EQ(mode_of(target), static_cast<int>(c.mode));
    EXPECT_EQ(count_temp_files(target.parent_path()), 0);
  }
}

TEST(AtomicWrite, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "d");
  fs::permissions(tmp.path() / "d", fs::perms(0751));
  ASSERT_TRUE(write_file_atomic(tmp.path() / "d" / "f", "x", 0600));
  EXPECT_EQ(mode_of(tmp.path() / "d"), 0751);
}

TEST(AtomicWrite, TemporaryNames) {
  struct Case {
    fs::path target;
    long pid;
    std::uint64_t counter;
    fs::path temp;
  } cases[] = {
      {"/s/config.json", 4242, 0, "/s/.config.json.4242.0.tmp"},
      {"rel/x.json", 7, 18446744073709551615ull, "rel/.x.json.7.18446744073709551615.tmp"},
      {"/s/bad\xff", 1, 2, "/s/.korvel.1.2.tmp"},
      {"/s/dir/", 1, 2, "/s/dir/.korvel.1.2.tmp"},
      {"name", 3, 4, ".name.3.4.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target, c.pid, c.counter), c.temp) << c.target;
}

// A child writes a record too large for its file-size limit, so the write
// stops before the rename: either the write fails (SIGXFSZ ignored) or the
// child dies in the middle of it. The old record stays whole either way.
TEST(AtomicWrite, InterruptedWriteLeavesOldRecordWhole) {
  struct Case {
    bool ignore_signal;
    bool expect_leftover_temp;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path target = tmp.path() / "record.json";
    const std::string old_record = "{\"version\":1}";
    ASSERT_TRUE(write_file_atomic(target, old_record, 0600));
    int status = run_in_child([&] {
      if (c.ignore_signal) ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto r = write_file_atomic(target, std::string(100000, 'x'), 0600);
      if (r) return 1;
      return r.error().text().ends_with("(os error " + std::to_string(EFBIG) + ")") ? 0 : 2;
    });
    if (c.ignore_signal)
      EXPECT_EQ(testing::child_exit_code(status), 0);
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    EXPECT_EQ(read_or_missing(target), old_record);
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(count_temp_files(tmp.path()), c.expect_leftover_temp ? 1 : 0);
    // A later write is not disturbed by a leftover temporary file.
    ASSERT_TRUE(write_file_atomic(target, "{\"version\":2}", 0600));
    EXPECT_EQ(read_or_missing(target), "{\"version\":2}");
  }
}

TEST(AtomicWrite, FailuresLeaveNoTemporaryFile) {
  TempDir tmp;
  // Target is a directory: the rename fails.
  fs::create_directories(tmp.path() / "target");
  auto r = write_file_atomic(tmp.path() / "target", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(count_temp_files(tmp.path()), 0);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "target"));

  // Parent is a file: the directory step fails.
  ASSERT_TRUE(write_file_atomic(tmp.path() / "file", "x", 0600));
  r = write_file_atomic(tmp.path() / "file" / "child", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
}

TEST(AtomicWrite, UnwritableDirectoryIsPermissionFault) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "ro");
  fs::permissions(tmp.path() / "ro", fs::perms(0555));
  fs::permissions(tmp.path(), fs::perms(0755));
  int status = run_in_child([&] {
    if (!testing::drop_root()) return 10;
    auto r = write_file_atomic(tmp.path() / "ro" / "config.json", "{}", 0600);
    if (r) return 1;
    const auto& e = r.error();
    if (e.kind != ErrorKind::Transfer || e.fault.cls != "local_io" || e.fault.code != "permission") return 2;
    if (!e.text().ends_with("(os error 13)")) return 3;
    return 0;
  });
  if (testing::child_exit_code(status) == 10) SKIP_WITHOUT("cannot drop privileges");
  EXPECT_EQ(testing::child_exit_code(status), 0);
  EXPECT_EQ(count_temp_files(tmp.path() / "ro"), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "ro" / "config.json"));
}

// A stale temporary file with the name the next write would use makes that
// write fail and is removed; the next counter value then succeeds.
TEST(AtomicWrite, StaleTemporaryFileIsRemoved) {
  TempDir tmp;
  fs::path target = tmp.path() / "config.json";
  int status = run_in_child([&] {
    // This process's counter is below 4096: a stale file for every value.
    for (std::uint64_t i = 0; i < 4096; ++i)
      std::ofstream(atomic_temp_path(target, ::getpid(), i)) << "stale";
    auto first = write_file_atomic(target, "new", 0600);
    if (first || first.error().kind != ErrorKind::Other) return 1;
    if (count_temp_files(tmp.path()) != 4095) return 2;
    for (std::uint64_t i = 0; i < 4096; ++i) ::unlink(atomic_temp_path(target, ::getpid(), i).c_str());
    return write_file_atomic(target, "new", 0600) ? 0 : 3;
  });
  EXPECT_EQ(testing::child_exit_code(status), 0);
  EXPECT_EQ(read_or_missing(target), "new");
}

TEST(AtomicWrite, ReadFileReportsErrno) {
  TempDir tmp;
  auto missing = read_file(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_NE(missing.error().error.text().find((tmp.path() / "nope").string()), std::string::npos);
  ASSERT_TRUE(write_file_atomic(tmp.path() / "x", std::string(200000, 'z'), 0600));
  EXPECT_EQ(read_file(tmp.path() / "x").value().size(), 200000u);
}

// What is not a small regular file is refused at once, never read into
// memory or waited on, and the refusal names the file.
TEST(AtomicWrite, ReadFileRefusesSpecialAndHugeFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");
  for (auto [name, size] : {std::pair{"huge", kRecordCapBytes + 1}, std::pair{"at-cap", kRecordCapBytes}}) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);  // sparse: costs no disk
  }
  std::ofstream(dir / "plain") << "{}";
  fs::create_symlink(dir / "plain", dir / "link");
  struct Case {
    const char* name;
    const char* refusal;  // nullptr: read whole
  } cases[] = {
      {"fifo", "is not a regular file"},
      {"zero", "is not a regular file"},
      {"dir", "is not a regular file"},
      {"huge", "is larger than the 16 MiB a record may hold"},
      {"at-cap", nullptr},
      {"link", nullptr},
  };
  for (const auto& c : cases) {
    auto got = read_file(dir / c.name);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().errnum, 0) << c.name;
    EXPECT_EQ(got.error().error.text(), (dir / c.name).string() + " " + c.refusal);
  }
}

// A temporary file whose writer died may hold a secret: the next write of
// the same target removes it. Those of living writers, of other targets
// and names of another shape stay.
TEST(AtomicWrite, RemovesTemporaryFilesOfDeadWriters) {
  TempDir tmp;
  const fs::path target = tmp.path() / "credentials.json";
  int status = 0;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, &status, 0);
  const fs::path stale = atomic_temp_path(target, dead, 3);
  const fs::path living = atomic_temp_path(target, ::getppid(), 0);
  const fs::path other = atomic_temp_path(tmp.path() / "config.json", dead, 0);
  const fs::path odd = tmp.path() / ".credentials.json.x.1.tmp";
  for (const auto& p : {stale, living, other, odd}) std::ofstream(p) << "secret";

  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& p : {living, other, odd}) EXPECT_TRUE(fs::exists(p)) << p;

  remove_atomic_temps(target, TempOwners::Any);
  EXPECT_FALSE(fs::exists(living));
  for (const auto& p : {other, odd}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read_or_missing(target), "new");
}

}  // namespace
}  // namespace korvel
