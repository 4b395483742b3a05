/*
 * Batches checkpoint writes. post stores a segment's progress in pending_ and returns a ticket; a
 * round takes every pending post, flushes the staging file, copies the progress into the shared
 * checkpoint and saves it. posted_ counts posts and recorded_ counts the posts that a finished
 * round covered, so a ticket is satisfied once recorded_ reaches it. Rounds run on the writer
 * thread or, when no round is running, on the waiter itself; running_ keeps it to one round at a
 * time. Each failure is kept with the range of tickets it covers.
 */
#include "store/staging_rounds.hpp"

#include <fcntl.h>

#include <system_error>

#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "store/staging_workers.hpp"

namespace korvel {

CheckpointRounds::~CheckpointRounds() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    pending_.clear();
    // Marking every post as recorded leaves the writer's predicate with no pending work, so the
    // thread returns after any round already in progress instead of starting another.
    posted_ = recorded_;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool CheckpointRounds::start(const std::filesystem::path& staging_dir,
                             const std::filesystem::path& staging_file, RoundWriter writer) {
  dir_ = staging_dir;
  // Waiters needs no thread; returning false means rounds will run inside wait.
  if (writer == RoundWriter::Waiters) return false;
  int fd = ::open(staging_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  try {
    // The thread owns a descriptor of its own, which UniqueFd closes when write_loop ends; if the
    // thread cannot be created, the descriptor is closed here instead.
    writer_ = std::thread([this, fd] {
      UniqueFd file(fd);
      write_loop(file.get());
    });
    return true;
  } catch (const std::system_error&) {
    ::close(fd);
    return false;
  }
}

std::uint64_t CheckpointRounds::post(std::size_t index, StagedProgress progress) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // A second post for the same segment before a round overwrites the first, but the ticket
    // counts both. Example: posts 5 and 6 for segment 2 leave one entry, and a round covering
    // ticket 6 covers ticket 5 too.
    pending_[index] = progress;
    ticket = ++posted_;
  }
  changed_.notify_all();
  return ticket;
}

Status CheckpointRounds::result_of(std::uint64_t ticket) const {
  // A ticket fails only when it lies inside a failed round's first..last range; later successful
  // rounds do not clear it.
  for (const Failure& f : failures_)
    if (f.first <= ticket && ticket <= f.last) return std::unexpected(f.error);
  return {};
}

void CheckpointRounds::await(std::unique_lock<std::mutex>& lock, int fd, std::uint64_t ticket) {
  while (recorded_ < ticket) {
    if (!running_)
      run_round(lock, fd);
    else
      changed_.wait(lock);
  }
}

Status CheckpointRounds::wait(int fd, std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  await(lock, fd, ticket);
  return result_of(ticket);
}

void CheckpointRounds::run_round(std::unique_lock<std::mutex>& lock, int fd) {
  running_ = true;
  // The round covers exactly the posts made so far, which are tickets first through last.
  const std::uint64_t first = recorded_ + 1, last = posted_;
  std::map<std::size_t, StagedProgress> batch = std::move(pending_);
  pending_.clear();
  lock.unlock();
  // Each post's bytes were written before it was posted, so this flush,
  // begun after the posts, puts them on disk before the record counts them.
  Status result = full_fsync(fd);
  std::optional<Checkpoint> record;
  lock.lock();
  if (result) {
    for (const auto& [index, progress] : batch) {
      StagedSegment& segment = checkpoint_.segments.at(index);
      segment.received = progress.received;
      if (progress.verified) segment.verified = true;
    }
    checkpoint_.updated_unix = now_unix();
    record = checkpoint_;
  }
  lock.unlock();
  // Only one round runs at a time, so the records follow each other in
  // the order of their rounds.
  if (record) result = save_checkpoint(dir_, *record);
  if (!result && on_failure) on_failure(result.error());
  lock.lock();
  // recorded_ advances even on failure, so waiters wake and learn of the failure from failures_
  // instead of waiting forever.
  if (!result) failures_.push_back({first, last, result.error()});
  recorded_ = last;
  running_ = false;
  changed_.notify_all();
}

void CheckpointRounds::write_loop(int fd) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || (!running_ && posted_ > recorded_); });
    if (!running_ && posted_ > recorded_) {
      run_round(lock, fd);
      continue;
    }
    if (closing_ && !running_) return;
  }
}

Status CheckpointRounds::close(int fd) {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    writer_.join();  // it records every post before it ends
  }
  std::unique_lock lock(mutex_);
  // Covers posts left after the writer ended, or made when no writer ran, by running the round on
  // this thread with fd.
  await(lock, fd, posted_);
  if (!failures_.empty()) return std::unexpected(failures_.front().error);
  return {};
}

}  // namespace korvel
