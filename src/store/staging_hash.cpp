/*
 * Hashes a staging file in file order while its segments finish. The constructor turns the segment
 * sizes into cumulative end offsets, complete marks a segment final, and hash_ready reads forward
 * from hashed_ as long as the segment at next_ is complete. The hashing runs either on the helper
 * thread, which complete wakes, or on the caller through advance and finish. mu_ guards the
 * completion flags and next_, while the read position, hasher and error state belong to whichever
 * thread is advancing. finish stops the helper first so that only its own thread goes on, then
 * hashes any bytes past the last segment.
 */
#include "store/staging_hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace korvel {

InOrderHash::InOrderHash(UniqueFd file, const std::vector<std::uint64_t>& segment_sizes)
    : file_(std::move(file)), complete_(segment_sizes.size(), false) {
  ends_.reserve(segment_sizes.size());
  std::uint64_t end = 0;
  // Sizes 100, 50 and 200 give ends 100, 150 and 350; segment i counts as hashed once hashed_
  // reaches ends_[i].
  for (std::uint64_t size : segment_sizes) ends_.push_back(end += size);
}

InOrderHash::~InOrderHash() { stop_helper(); }

bool InOrderHash::start_helper() {
  try {
    // The thread captures this, so the destructor's stop_helper joins it before the members are
    // destroyed.
    helper_ = std::thread([this] { helper_loop(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void InOrderHash::complete(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    complete_.at(index) = true;
  }
  wake_.notify_one();
}

std::uint64_t InOrderHash::advance() { return hash_ready(nullptr); }

bool InOrderHash::ready() const {
  return next_ < ends_.size() && complete_[next_] && read_errno_ == 0 && !at_eof_;
}

// The lock is held only to pick the next end offset and to move next_ on. The reads run unlocked,
// so complete can mark other segments in the meantime. A read error or an early end of file makes
// ready false, so every later call returns at once.
std::uint64_t InOrderHash::hash_ready(const std::atomic<bool>* stop) {
  for (;;) {
    std::uint64_t end = 0;
    {
      std::lock_guard lock(mu_);
      if (!ready()) return hashed_;
      end = ends_[next_];
    }
    while (hashed_ < end) {
      if (stop && stop->load()) return hashed_;
      if (!read_step(end)) return hashed_;
    }
    std::lock_guard lock(mu_);
    ++next_;
  }
}

bool InOrderHash::read_step(std::uint64_t limit) {
  if (buffer_.empty()) buffer_.resize(kWholeFileStep);
  // The read never crosses limit, so the following segment, which may still be changing, is not
  // hashed early.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit - hashed_));
  for (;;) {
    ssize_t n = ::pread(file_.get(), buffer_.data(), want, static_cast<off_t>(hashed_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_errno_ = errno;
      return false;
    }
    if (n == 0) {
      at_eof_ = true;
      return false;
    }
    hash_.update(buffer_.data(), static_cast<std::size_t>(n));
    hashed_ += static_cast<std::uint64_t>(n);
    return true;
  }
}

void InOrderHash::helper_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is checked under mu_, so a complete or a stop that arrives while the loop is
    // hashing is not missed.
    wake_.wait(lock, [this] { return stop_.load() || ready(); });
    if (stop_.load()) return;
    lock.unlock();
    hash_ready(&stop_);
    lock.lock();
  }
}

void InOrderHash::stop_helper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (helper_.joinable()) helper_.join();
}

Result<std::pair<std::uint64_t, std::string>> InOrderHash::finish() {
  stop_helper();
  advance();
  if (read_errno_ == 0 && !at_eof_) {
    {
      std::lock_guard lock(mu_);
      if (next_ < ends_.size())
        return std::unexpected(CommandError::other("the staging file was checked before all its segments"));
    }
    // With every segment hashed, this reads on to the end of the file, so hashed_ becomes the
    // file's length as read; bytes past the last segment enter the hash too.
    while (read_step(std::numeric_limits<std::uint64_t>::max())) {
    }
  }
  if (read_errno_ != 0) return std::unexpected(io_error_to_error(read_errno_));
  return std::pair{hashed_, hash_.finish_hex()};
}

}  // namespace korvel
