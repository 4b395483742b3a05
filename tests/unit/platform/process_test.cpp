#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/spawn_probe.hpp"
#include "support/starter_signals.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(ProcessStartTime, OwnProcessIsStableAndInThePast) {
  auto mine = process_start_time(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_LE(*mine, static_cast<std::uint64_t>(std::time(nullptr)));
  EXPECT_GT(*mine, 1'000'000'000u);
  EXPECT_EQ(process_start_time(::getpid()), mine);
}

TEST(ProcessStartTime, ChildWhileAliveThenGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto started = process_start_time(child);
  ASSERT_TRUE(started);
  EXPECT_GE(*started, *process_start_time(::getpid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_start_time(child));
}

TEST(ProcessStartTime, NoSuchProcess) {
  for (pid_t pid : {0, -1, 0x7ffffff0}) EXPECT_FALSE(process_start_time(pid)) << pid;
}

TEST(ExecutablePath, NamesThisTestBinary) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "unit_platform");
}

TEST(SpawnDetached, ChildIsDetachedWithNullStreamsAndNothingElse) {
  testing::TempDir tmp(false);
  testing::ProbeOutput out(tmp.path());
  testing::StarterSignals signals;
  // Descriptors a starter may hold: one inheritable, one a held lock.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  UniqueFd lock(::open((tmp.path() / "held.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(inheritable && lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  std::vector<std::string> argv = {testing::kSpawnProbe, "one", "two words", ""};
  ASSERT_TRUE(spawn_detached(testing::kSpawnProbe, argv));
  // The intermediate process is already reaped and the child is not ours.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto report = out.wait();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->argv, argv);
  EXPECT_EQ(report->pgid, report->pid) << "a process group of its own";
  EXPECT_NE(report->pgid, static_cast<long>(::getpgrp()));
  EXPECT_EQ(report->sid, static_cast<long>(::getsid(0))) << "no new session";
  EXPECT_NE(report->sid, report->pid);
  EXPECT_NE(report->ppid, static_cast<long>(::getpid()));
  EXPECT_EQ(report->fds, "0 1 2");
  EXPECT_TRUE(report->stdio_null);
  EXPECT_EQ(report->blocked, 0);
  EXPECT_EQ(report->sigpipe, "default");
}

// The pids whose parent is this process, zombies included (from /proc).
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == ::getpid()) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

TEST(SpawnDetached, StartFailuresAreTheSystemsError) {
  testing::TempDir tmp(false);
  fs::path plain = tmp.path() / "not-executable";
  testing::put(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    fs::path exe;
    int errnum;
  } cases[] = {{tmp.path() / "missing", ENOENT}, {plain, EACCES}, {tmp.path(), EACCES}};
  // No child of ours, running or a zombie, is left by a failed start. Other
  // tests of this process may still have children of their own: compare.
  const auto before = children_of_this_process();
  for (const auto& c : cases) {
    auto started = spawn_detached(c.exe.string(), {c.exe.string()});
    ASSERT_FALSE(started) << c.exe;
    EXPECT_EQ(started.error().value(), c.errnum) << c.exe;
  }
  auto after = children_of_this_process();
  std::erase_if(after,
                [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
  EXPECT_TRUE(after.empty()) << after.size() << " child(ren) left";
}

TEST(RunForOutput, OutputOfAProgramOnPath) {
  testing::TempDir tmp(false);
  auto tool = [&](const char* name, const std::string& body) {
    fs::path p = tmp.path() / name;
    testing::put(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  };
  tool("prints", "echo \"$1\"");
  tool("fails", "echo 15.1; exit 1");
  tool("reads", "cat; echo done");
  tool("lingers", "exec sleep 30");
  tool("floods", "head -c 100000 /dev/zero");
  // Closes its output and stays: the deadline still ends the wait.
  tool("hides", "echo early; exec >&-; exec sleep 30");
  // Exits while a descendant keeps the pipe open.
  tool("leaves-heir", "sleep 5 & echo heir");
  testing::ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  // Only the programs that outlive it meet the short deadline: the others
  // answer whatever the machine's load (a start under ThreadSanitizer on a
  // busy machine has taken longer than half a second).
  constexpr double kShort = 0.5;
  constexpr double kAmple = 30;
  struct Case {
    const char* program;
    double deadline;
    std::optional<std::string> output;
  } cases[] = {
      {"prints", kAmple, "-productVersion\n"},
      {"fails", kAmple, std::nullopt},
      {"reads", kAmple, "done\n"},
      {"lingers", kShort, std::nullopt},
      {"missing", kAmple, std::nullopt},
      {"floods", kAmple, std::string(64, '\0')},
      {"hides", kShort, std::nullopt},
      {"leaves-heir", kAmple, "heir\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_for_output(c.program, {"-productVersion"}, 64, c.deadline), c.output) << c.program;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every child reaped
}

TEST(CanonicalExecutablePath, ResolvesEveryLink) {
  auto exe = canonical_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, fs::canonical(*exe));
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

}  // namespace
}  // namespace korvel
