#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

TEST(ProcessInfo, ReadsOwnEnvironmentAndExecutable) {
  testing::ScopedEnv marker("KORVEL_PROCESS_INFO_PROBE", "seen");
  // The environment a process started with: a variable set later is not in it.
  auto env = process_environment(::getpid());
  ASSERT_TRUE(env);
  EXPECT_EQ(std::count(env->begin(), env->end(), "KORVEL_PROCESS_INFO_PROBE=seen"), 0);
  EXPECT_FALSE(env->empty());
#ifndef __APPLE__
  EXPECT_EQ(process_executable(::getpid()), canonical_executable_path());
#endif
  EXPECT_FALSE(process_executable(0x7ffffff0));
}

}  // namespace
}  // namespace korvel
