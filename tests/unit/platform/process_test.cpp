#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

namespace korvel {
namespace {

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

}  // namespace
}  // namespace korvel
