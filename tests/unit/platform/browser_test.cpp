#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/spawn_probe.hpp"
#include "support/starter_signals.hpp"

namespace korvel {
namespace {

#ifndef __APPLE__
TEST(Browser, OpenerRunsWithTheDefaultBrokenPipeSignal) {
  testing::TempDir tmp(false);
  testing::ProbeOutput out(tmp.path());
  testing::ScopedEnv browser("BROWSER", testing::kSpawnProbe);
  testing::StarterSignals signals;
  open_in_browser("http://127.0.0.1:41414/x");
  auto report = out.wait();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->argv, (std::vector<std::string>{testing::kSpawnProbe, "http://127.0.0.1:41414/x"}));
  EXPECT_EQ(report->sigpipe, "default");
  EXPECT_TRUE(report->stdio_null);
  // The opener is this process's child, reaped by a thread of its own: the
  // test ends once it is gone, so that no later test finds a child it did
  // not start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(static_cast<pid_t>(report->pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(static_cast<pid_t>(report->pid), 0), 0) << "the opener was not reaped";
}
#endif

}  // namespace
}  // namespace korvel
