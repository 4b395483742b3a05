#include "store/staging_hash.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace korvel {

InOrderReader::InOrderReader(UniqueFd file, std::vector<std::uint64_t> segment_sizes, StagedBytesSink& sink)
    : file_(std::move(file)),
      sink_(sink),
      sizes_(std::move(segment_sizes)),
      final_(sizes_.size(), 0),
      complete_(sizes_.size(), false) {
  starts_.reserve(sizes_.size());
  std::uint64_t start = 0;
  for (std::uint64_t size : sizes_) {
    starts_.push_back(start);
    start += size;
  }
}

InOrderReader::~InOrderReader() { stop_helper(); }

bool InOrderReader::start_helper() {
  try {
    helper_ = std::thread([this] { helper_loop(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void InOrderReader::progress(std::size_t index, std::uint64_t final_bytes) {
  {
    std::lock_guard lock(mu_);
    if (complete_.at(index)) return;
    if (final_bytes < final_[index] && index == next_)
      taken_back_ = std::min(taken_back_.value_or(final_bytes), final_bytes);
    final_[index] = std::min(final_bytes, sizes_[index]);
  }
  wake_.notify_one();
}

void InOrderReader::complete(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    complete_.at(index) = true;
    final_[index] = sizes_[index];
  }
  wake_.notify_one();
}

std::uint64_t InOrderReader::advance() { return read_ready(nullptr); }

bool InOrderReader::ready() const {
  if (taken_back_) return true;
  if (next_ >= sizes_.size() || read_errno_ != 0 || at_eof_ || spoiled_) return false;
  return read_ < starts_[next_] + final_[next_] || complete_[next_];
}

std::uint64_t InOrderReader::read_ready(const std::atomic<bool>* stop) {
  for (;;) {
    std::uint64_t end = 0;
    {
      std::lock_guard lock(mu_);
      if (taken_back_) {
        const std::uint64_t kept = *taken_back_;
        taken_back_.reset();
        if (read_ > starts_[next_] + kept) {
          // Bytes the sink took are to be fetched again.
          if (can_rewind_) {
            sink_.back_to_mark();
            read_ = starts_[next_];
          } else {
            spoiled_ = true;
          }
        }
      }
      while (next_ < sizes_.size() && complete_[next_] && read_ >= starts_[next_] + sizes_[next_]) {
        ++next_;
        marked_ = false;
      }
      if (!ready()) return read_;
      end = starts_[next_] + final_[next_];
      if (!marked_ && read_ == starts_[next_]) {
        marked_ = true;
        can_rewind_ = sink_.mark();
      }
    }
    while (read_ < end) {
      if (stop && stop->load()) return read_;
      if (!read_step(end)) return read_;
    }
  }
}

bool InOrderReader::read_step(std::uint64_t limit) {
  if (buffer_.empty()) buffer_.resize(kWholeFileStep);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit - read_));
  for (;;) {
    ssize_t n = ::pread(file_.get(), buffer_.data(), want, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_errno_ = errno;
      return false;
    }
    if (n == 0) {
      at_eof_ = true;
      return false;
    }
    sink_.take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    read_ += static_cast<std::uint64_t>(n);
    return true;
  }
}

void InOrderReader::helper_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_.load() || winding_down_ || ready(); });
    if (stop_.load()) return;
    if (!ready()) return;  // winding down with nothing left
    lock.unlock();
    read_ready(&stop_);
    lock.lock();
  }
}

void InOrderReader::stop_helper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  join_helper();
}

void InOrderReader::wind_down() {
  {
    std::lock_guard lock(mu_);
    winding_down_ = true;
  }
  wake_.notify_all();
}

void InOrderReader::join_helper() {
  if (helper_.joinable()) helper_.join();
}

Result<std::uint64_t> InOrderReader::finish() {
  wind_down();
  join_helper();
  advance();
  if (spoiled_)
    return std::unexpected(CommandError::other("bytes read from the staging file were fetched again"));
  if (read_errno_ == 0 && !at_eof_) {
    {
      std::lock_guard lock(mu_);
      if (next_ < sizes_.size())
        return std::unexpected(CommandError::other("the staging file was checked before all its segments"));
    }
    while (read_step(std::numeric_limits<std::uint64_t>::max())) {
    }
  }
  if (read_errno_ != 0) return std::unexpected(io_error_to_error(read_errno_));
  return read_;
}

InOrderHash::InOrderHash(UniqueFd file, std::vector<std::uint64_t> segment_sizes)
    : reader_(std::move(file), std::move(segment_sizes), sink_) {}

Result<std::pair<std::uint64_t, std::string>> InOrderHash::finish() {
  auto length = reader_.finish();
  if (!length) return std::unexpected(std::move(length.error()));
  return std::pair{*length, sink_.hash.finish_hex()};
}

}  // namespace korvel
