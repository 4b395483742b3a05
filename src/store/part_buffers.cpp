/*
 * Lends out a capped set of string buffers for upload parts and keeps process-wide counts of them.
 * take and try_take both go through take_locked under the pool's mutex, which hands back a
 * returned buffer before making a new one. A Lease carries the buffer and its pool pointer, and
 * give_back pushes the buffer onto free_ and wakes one waiter in take.
 */
#include "store/part_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace korvel {

namespace {

std::atomic<std::size_t> g_alive{0};
std::atomic<std::size_t> g_made{0};
std::atomic<std::size_t> g_most_alive{0};

// A buffer's string and the counts, together.
struct Counted {
  static std::unique_ptr<std::string> make() {
    auto bytes = std::make_unique<std::string>();
    g_made.fetch_add(1);
    const std::size_t alive = g_alive.fetch_add(1) + 1;
    std::size_t most = g_most_alive.load();
    // Raises the high-water mark only when this make pushed alive above it; a failed exchange
    // reloads most, so a higher value stored by another thread ends the loop.
    while (alive > most && !g_most_alive.compare_exchange_weak(most, alive)) {
    }
    return bytes;
  }
  static void drop(std::unique_ptr<std::string>& bytes) {
    if (!bytes) return;
    bytes.reset();
    g_alive.fetch_sub(1);
  }
};

}  // namespace

PartBuffers::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), bytes_(std::move(other.bytes_)) {}

PartBuffers::Lease& PartBuffers::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

PartBuffers::Lease::~Lease() { give_back(); }

void PartBuffers::Lease::give_back() noexcept {
  // A moved-from or already returned lease has null members, so a second call, such as the
  // destructor's after an early give_back, does nothing.
  if (!pool_ || !bytes_) return;
  {
    std::lock_guard lock(pool_->mutex_);
    pool_->free_.push_back(std::move(bytes_));
  }
  pool_->returned_.notify_one();
  pool_ = nullptr;
}

PartBuffers::PartBuffers(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

std::optional<PartBuffers::Lease> PartBuffers::take_locked() {
  if (!free_.empty()) {
    auto bytes = std::move(free_.back());
    free_.pop_back();
    return Lease(this, std::move(bytes));
  }
  if (made_ == limit_) return std::nullopt;
  ++made_;
  return Lease(this, Counted::make());
}

PartBuffers::Lease PartBuffers::take() {
  std::unique_lock lock(mutex_);
  std::optional<Lease> lease;
  // The predicate both tests and takes under the lock on each wakeup, so the buffer a give_back
  // returned is claimed before the wait ends.
  returned_.wait(lock, [&] { return (lease = take_locked()).has_value(); });
  return std::move(*lease);
}

std::optional<PartBuffers::Lease> PartBuffers::try_take() {
  std::lock_guard lock(mutex_);
  return take_locked();
}

PartBuffers::~PartBuffers() {
  for (auto& bytes : free_) Counted::drop(bytes);
}

PartBufferCounts part_buffer_counts() { return {g_made.load(), g_most_alive.load()}; }

void reset_part_buffer_counts() {
  g_made.store(0);
  g_most_alive.store(g_alive.load());
}

}  // namespace korvel
