#include "platform/standard_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel {
namespace {

TEST(StandardOutput, KeepsItsPlaceAmongOtherWritesToStdout) {
  ::testing::internal::CaptureStdout();
  std::fputs("a", stdout);
  standard_output() << "b" << 1 << '\n';
  std::fputs("c", stdout);
  standard_output().flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ab1\nc");
  EXPECT_TRUE(standard_output().good());
}

TEST(StandardOutputDeathTest, AWriteStdoutRefusesSetsBadbit) {
  // In a child: the stream is the process's one, and badbit stays.
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        standard_output() << "lost" << std::flush;
        std::_Exit(standard_output().bad() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With GCC's library, a file that includes <iostream> sets up the standard
// streams and their locale in every process at its start, each hook's
// included; the program prints through standard_output instead.
TEST(StandardOutput, NoSourceFileIncludesIostream) {
  const std::filesystem::path src = std::filesystem::path(KORVEL_SOURCE_DIR) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      EXPECT_FALSE(line.starts_with("#include <iostream>")) << entry.path();
  }
}

}  // namespace
}  // namespace korvel
