// The retry schedule of failed transfers, the stop reasons of workers, and
// the drain watchdog that stops a pool when its admission is withdrawn.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "backend/cooldown.hpp"
#include "foundation/timefmt.hpp"
#include "support/safe_id.hpp"
#include "support/temp_home.hpp"
#include "sync/retry.hpp"
#include "sync/watchdog.hpp"

namespace korvel {
namespace {

using testing::safe_id;

// The two-line message lets each case check that only the first line is kept as the last fault.
CommandError fault(std::string cls, std::optional<std::string> code) {
  return CommandError::transfer(Fault{"it failed\nsecond line", std::move(cls), std::move(code)});
}

TEST(Retry, FailuresWaitLongerUntilEveryHalfHourAndPermanentOnesPark) {
  struct Case {
    std::string name;
    std::uint32_t attempts_before;
    CommandError error;
    bool parked;
    double wait;  // seconds after now; ignored when parked
  };
  // Waits grow from 30 to 120 to 600 seconds, then stay at 1800 from the fourth attempt on;
  // denial, sign-out and the integrity, range and client-version codes park instead, while a fault
  // without a code is retried.
  const Case cases[] = {
      {"first", 0, fault("network", "timeout"), false, 30},
      {"second", 1, fault("network", "timeout"), false, 120},
      {"third", 2, fault("storage", "timeout"), false, 600},
      {"fourth", 3, fault("network", "reset"), false, 1800},
      {"tenth", 9, fault("network", "reset"), false, 1800},
      {"denied", 0, CommandError::denied("no"), true, 0},
      {"signed out", 2, CommandError::not_logged_in("Not logged in."), true, 0},
      {"integrity", 0, fault("local_io", "integrity_sha"), true, 0},
      {"size", 0, fault("local_io", "integrity_size"), true, 0},
      {"range", 0, fault("storage", "range_invalid"), true, 0},
      {"client too old", 0, fault("rpc", "client_too_old"), true, 0},
      {"no code", 0, fault("local_io", std::nullopt), false, 30},
      {"saturated", UINT32_MAX, fault("network", "reset"), false, 1800},
  };
  // The fraction checks that the fault time is cut to whole seconds: 1'750'000'000.75 is stored as
  // 1'750'000'000.
  const double now = 1'750'000'000.75;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryState retry;
    retry.attempts = c.attempts_before;
    // Starting with the opposite of the expected flag proves that count_failed_attempt sets parked
    // both ways.
    retry.parked = !c.parked;
    count_failed_attempt(retry, c.error, now);
    // At UINT32_MAX the count stays put instead of wrapping to zero.
    EXPECT_EQ(retry.attempts, c.attempts_before == UINT32_MAX ? UINT32_MAX : c.attempts_before + 1);
    EXPECT_EQ(retry.parked, c.parked);
    // A parked retry carries no retry time.
    EXPECT_EQ(retry.next_retry_unix, c.parked ? 0 : now + c.wait);
    ASSERT_TRUE(retry.last_fault);
    EXPECT_EQ(retry.last_fault->at_unix, 1'750'000'000u);
    // The kept message is the error text up to its first newline.
    EXPECT_EQ(retry.last_fault->message, c.error.text().substr(0, c.error.text().find('\n')));
  }
}

TEST(Retry, StopReasonsComeInTheirOrder) {
  testing::TempDir home;
  auto service = new_service_state();
  std::atomic<bool> stop{false};
  const auto now = std::chrono::steady_clock::now();
  TickBudget fresh{now, std::chrono::hours(1)};
  // Started two seconds ago with a one-second budget, so it is already spent.
  TickBudget spent{now - std::chrono::seconds(2), std::chrono::seconds(1)};
  // No stop flag, time left and no cooldown: nothing stops the job.
  EXPECT_EQ(job_stop_reason(fresh, stop, *service), std::nullopt);

  // A cooldown ten minutes ahead is reason enough to stop.
  set_process_cooldown(*service, Cooldown{now_unix() + 600, "retry_after", 429, 1, now_unix()});
  EXPECT_EQ(job_stop_reason(fresh, stop, *service), "cooldown");
  stop = true;
  // The stop flag outranks the cooldown, and the spent budget below outranks both, so the order is
  // budget, drain, cooldown.
  EXPECT_EQ(job_stop_reason(fresh, stop, *service), "drain");
  EXPECT_EQ(job_stop_reason(spent, stop, *service), "budget");
  // A clock that reads before the start has spent nothing.
  EXPECT_FALSE((TickBudget{now + std::chrono::hours(1), std::chrono::seconds(0)}.spent(now)));
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is a thread of this process, and its comm file holds the name
  // that thread was given.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(tasks);
  }
  return names;
}

class Watchdog : public ::testing::Test {
 protected:
  // Each test begins with an admitted ticket for c1 inside a fresh temporary home.
  void SetUp() override { ticket = *admit_channel_work(safe_id("c1"), std::nullopt); }

  testing::TempDir home;
  std::optional<AdmissionTicket> ticket;
  std::atomic<bool> stop{false};
};

TEST_F(Watchdog, ARefusedTicketSetsTheStopFlag) {
  // A one-millisecond interval makes the watchdog check the ticket again almost at once.
  AdmissionWatchdog watchdog({*ticket}, stop, std::chrono::milliseconds(1));
  ASSERT_TRUE(watchdog.start());
  // Beginning a drain on c1 withdraws the admission this ticket holds.
  ASSERT_TRUE(begin_channel_drain(safe_id("c1")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(stop);
  watchdog.finish();
}

TEST_F(Watchdog, FinishingWakesItAtOnceAndJoinsIt) {
  // An interval no test waits out: only the done flag can end this wait.
  AdmissionWatchdog watchdog({*ticket}, stop, std::chrono::hours(24));
  ASSERT_TRUE(watchdog.start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The thread may not have its name yet right after start, so the names are read again until one
  // thread is named "korvel-drain".
  auto names = thread_names();
  while (std::ranges::count(names, "korvel-drain") == 0 && std::chrono::steady_clock::now() < deadline)
    names = thread_names();
  EXPECT_EQ(std::ranges::count(names, "korvel-drain"), 1);
  watchdog.finish();
  // The thread is gone as soon as finish returns, long before the 24-hour interval, so finish must
  // wake the wait rather than wait it out.
  EXPECT_EQ(std::ranges::count(thread_names(), "korvel-drain"), 0);
  // Nothing withdrew the ticket, so the stop flag stays false.
  EXPECT_FALSE(stop);

  // Without tickets there is nothing to watch and no thread.
  AdmissionWatchdog idle({}, stop);
  // start still succeeds although it starts no thread.
  ASSERT_TRUE(idle.start());
  EXPECT_EQ(std::ranges::count(thread_names(), "korvel-drain"), 0);
}

}  // namespace
}  // namespace korvel
