/*
 * Starts the threads one by one and stops at the first the system refuses; the jthread vector
 * joins them all when cleared or, if while_running throws, when it is destroyed during unwinding.
 */
#include "util/workers.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel {

std::size_t run_workers(std::size_t count, const std::function<void()>& work,
                        const std::function<void()>& while_running) {
  count = std::max<std::size_t>(count, 1);
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&work] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (while_running) while_running();
  const std::size_t started = threads.size();
  threads.clear();  // joins them
  return started;
}

}  // namespace korvel
