#include "platform/browser.hpp"

#include <gtest/gtest.h>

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
}
#endif

}  // namespace
}  // namespace korvel
