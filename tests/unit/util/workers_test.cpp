#include "util/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace korvel {
namespace {

TEST(RunWorkers, EveryThreadHasEndedWhenItReturns) {
  struct Case {
    std::size_t count;
    std::size_t started;
  } cases[] = {{0, 1}, {1, 1}, {4, 4}};
  for (const Case& c : cases) {
    std::atomic<std::size_t> ran = 0;
    bool ran_while_running = false;
    EXPECT_EQ(run_workers(
                  c.count, [&] { ++ran; }, [&] { ran_while_running = true; }),
              c.started);
    EXPECT_EQ(ran, c.started) << c.count;
    EXPECT_TRUE(ran_while_running);
  }
}

// A throw between starting the threads and joining them leaves through
// the caller, with every thread joined, instead of ending the process.
TEST(RunWorkers, AThrowWhileTheyRunStillJoinsThem) {
  std::atomic<int> ran = 0;
  EXPECT_THROW(run_workers(
                   3, [&] { ++ran; }, [] { throw std::runtime_error("probe"); }),
               std::runtime_error);
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace korvel
