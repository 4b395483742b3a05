// Running one piece of work on several threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel {

// Runs work on `count` threads at once (at least one), then while_running,
// when given, on the calling thread, and returns once every thread has
// ended. The threads are joined whatever happens, an exception out of
// while_running included. Gives how many threads started: fewer than asked
// when the system had no more to give, and then the started ones carry the
// work alone.
std::size_t run_workers(std::size_t count, const std::function<void()>& work,
                        const std::function<void()>& while_running = {});

}  // namespace korvel
