#include "doorway/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A stand-in pass and clock the test steers: the clock reads `clock`, the
// pass records its arguments and answers `clock + next_in`, and blocks
// while `hold` is set. The hooks share its ownership: a thread let go by
// stop() may still look at the clock after the test has ended.
struct StandIn : std::enable_shared_from_this<StandIn> {
  std::atomic<double> clock{1000};
  std::atomic<double> next_in{0};
  std::atomic<bool> signed_in{true};
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};  // a pass waits on `hold`
  std::atomic<int> passes{0};
  std::atomic<int> looks{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::mutex seen_lock;
  std::vector<std::pair<std::string, double>> seen;

  TickerHooks hooks() {
    return {[this, self = shared_from_this()](const std::string& exe, double now) {
              int in = ++inside;
              most_inside = std::max(most_inside.load(), in);
              {
                std::lock_guard l(seen_lock);
                seen.emplace_back(exe, now);
              }
              ++passes;
              while (hold) {
                held = true;
                std::this_thread::sleep_for(1ms);
              }
              held = false;
              --inside;
              return clock.load() + next_in.load();
            },
            [this, self = shared_from_this()] { return signed_in.load(); },
            [this, self = shared_from_this()] {
              ++looks;
              return clock.load();
            }};
  }
};

constexpr TickerSchedule kFast{.wake = 1ms, .first_pass_secs = 60, .signed_out_secs = 60};

// Waits (bounded, for a stuck thread) until the condition holds.
template <typename F>
bool eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(Ticker, FirstPassComesAfterTheDelayThenWheneverThePassAsks) {
  auto s = std::make_shared<StandIn>();
  DoorwayTicker ticker("/opt/korvel/bin/korvel", s->hooks(), kFast);
  ticker.start();
  ASSERT_TRUE(eventually([&] { return s->looks >= 5; }));
  EXPECT_EQ(s->passes, 0);  // 1000 + 60 not reached
  s->next_in = -1;          // a due time in the past: again at the next wake
  s->clock = 1060;
  ASSERT_TRUE(eventually([&] { return s->passes >= 3; }));
  // Changed while a pass waits: it answers clock + 30, and no pass follows.
  s->hold = true;
  ASSERT_TRUE(eventually([&] { return s->held.load(); }));
  s->next_in = 30;
  const int after = s->passes;
  s->hold = false;
  const int looks = s->looks;
  ASSERT_TRUE(eventually([&] { return s->looks >= looks + 5; }));
  EXPECT_EQ(s->passes, after);  // due at clock + 30
  EXPECT_TRUE(ticker.wait_stopped(30s));
  EXPECT_FALSE(ticker.has_thread());
  std::lock_guard l(s->seen_lock);
  EXPECT_EQ(s->seen.front(), std::make_pair(std::string("/opt/korvel/bin/korvel"), 1060.0));
}

TEST(Ticker, WithoutCredentialsNoPassRuns) {
  auto s = std::make_shared<StandIn>();
  s->signed_in = false;
  DoorwayTicker ticker("/k", s->hooks(), {.wake = 1ms, .first_pass_secs = 0, .signed_out_secs = 0});
  ticker.start();
  ASSERT_TRUE(eventually([&] { return s->looks >= 20; }));
  EXPECT_EQ(s->passes, 0);
  s->signed_in = true;
  EXPECT_TRUE(eventually([&] { return s->passes >= 1; }));
  ticker.stop();
  EXPECT_FALSE(ticker.has_thread());
}

TEST(Ticker, UnknownExecutableEndsAtOnceAndIsNotRestarted) {
  auto s = std::make_shared<StandIn>();
  DoorwayTicker ticker("", s->hooks(), {.wake = 1ms, .first_pass_secs = 0});
  ticker.start();
  ticker.ensure();
  ASSERT_TRUE(ticker.has_thread());
  EXPECT_TRUE(ticker.wait_stopped(30s));
  EXPECT_EQ(s->looks, 0);
  EXPECT_EQ(s->passes, 0);
}

TEST(Ticker, EnsureRestartsOnlyAFinishedStoppedThread) {
  auto s = std::make_shared<StandIn>();
  s->next_in = 3600;
  s->hold = true;
  DoorwayTicker ticker("/k", s->hooks(), {.wake = 1ms, .first_pass_secs = 0});
  ticker.ensure();  // no thread yet: starts one
  ASSERT_TRUE(eventually([&] { return s->passes == 1; }));
  // A pass longer than the wait: the thread is kept, still stopping.
  EXPECT_FALSE(ticker.wait_stopped(1ms));
  EXPECT_TRUE(ticker.has_thread());
  ticker.ensure();
  ticker.ensure();
  s->hold = false;
  ASSERT_TRUE(eventually([&] {
    ticker.ensure();
    return s->passes == 2;
  }));
  EXPECT_EQ(s->most_inside, 1);
  ticker.stop();
}

}  // namespace
}  // namespace korvel
