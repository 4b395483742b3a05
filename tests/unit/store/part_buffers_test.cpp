// The pool of part buffers: never more buffers than its limit, each used
// again once its lease ends.
#include "store/part_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace korvel::testing {
namespace {

TEST(PartBuffers, TakeWaitsForALeaseToEndAtTheLimit) {
  reset_part_buffer_counts();
  PartBuffers pool(2);
  std::optional<PartBuffers::Lease> first(pool.take());
  first->bytes() = "first";
  PartBuffers::Lease second = pool.take();
  EXPECT_FALSE(pool.try_take());

  auto waiting = std::async(std::launch::async, [&pool] { return pool.take().bytes(); });
  first.reset();
  // The waiting take gets the buffer the first lease held, contents and all.
  EXPECT_EQ(waiting.get(), "first");
  EXPECT_EQ(part_buffer_counts().made, 2u);
  EXPECT_EQ(part_buffer_counts().most_alive, 2u);
}

TEST(PartBuffers, ZeroLimitStillLendsOne) {
  PartBuffers pool(0);
  EXPECT_EQ(pool.limit(), 1u);
  auto lease = pool.try_take();
  EXPECT_TRUE(lease);
  EXPECT_FALSE(pool.try_take());
}

TEST(PartBuffers, ManyThreadsNeverHoldMoreThanTheLimit) {
  reset_part_buffer_counts();
  constexpr std::size_t kLimit = 3;
  std::atomic<std::size_t> held{0}, most{0};
  {
    PartBuffers pool(kLimit);
    auto hold = [&](PartBuffers::Lease lease) {
      const std::size_t now = held.fetch_add(1) + 1;
      for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      lease.bytes().assign(64, 'x');
      held.fetch_sub(1);  // before the lease ends
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          if (i % 2 == 0)
            hold(pool.take());
          else if (auto lease = pool.try_take())
            hold(std::move(*lease));
        }
      });
  }
  EXPECT_LE(most.load(), kLimit);
  EXPECT_LE(part_buffer_counts().made, kLimit);
  EXPECT_LE(part_buffer_counts().most_alive, kLimit);
}

}  // namespace
}  // namespace korvel::testing
