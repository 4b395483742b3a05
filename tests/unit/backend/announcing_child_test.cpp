// The child the stand-in tests start: what it inherits and that it does
// not outlive its starter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backend/transport_support.hpp"
#include "support/child.hpp"

namespace korvel::testing {
namespace {

// True while pid names a process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(AnnouncingChild, HoldsOnlyTheStandardStreams) {
  // A descriptor of the test that is not close-on-exec.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  // The shell itself stays, waiting: were it to exec a program, that
  // program's loader would hold descriptors of its own for a moment.
  AnnouncingChild child({"sh", "-c", "sleep 30 >/dev/null 2>&1 & trap 'kill $!; exit' TERM; echo $$; wait"});
  ::close(held);
  ASSERT_FALSE(child.line().empty());
  std::error_code ec;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + child.line() + "/fd", ec)) {
    EXPECT_LT(std::stoi(entry.path().filename().string()), 3) << entry.path();
    ++count;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GE(count, 1);
}

TEST(AnnouncingChild, EndsWhenItsStarterEnds) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = fork_when_quiet();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // Starts the child, says its pid, and ends without its destructor.
    AnnouncingChild* child = new AnnouncingChild({"sh", "-c", "echo $$; exec sleep 60"});
    const std::string line = child->line() + "\n";
    (void)::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  ::waitpid(starter, nullptr, 0);
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  // The child ends at once; the limit is for a loaded machine, far above that.
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); !ended;) {
    ended = !running(child);
    if (ended || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the process that started it";
}

}  // namespace
}  // namespace korvel::testing
