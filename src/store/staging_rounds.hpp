// The checkpoints of one staging run, written in rounds: one flush of the
// staging file and one write of download.json record the progress of every
// worker that posted before the flush began. Workers post and go on fetching
// while a thread of the run writes; a worker waits only when its earlier
// progress is still unrecorded at its next checkpoint, so no worker gets
// more than one checkpoint ahead of what download.json holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "store/checkpoint.hpp"

namespace korvel {

// Progress of one segment that waits for its bytes to be flushed before
// download.json records it.
struct StagedProgress {
  std::uint64_t received = 0;
  bool verified = false;
};

// Who writes the rounds: a thread of the run's own, or each worker that
// waits for a round when none runs.
enum class RoundWriter { Thread, Waiters };

class CheckpointRounds {
 public:
  // The rounds record into `checkpoint`, which `mutex` guards.
  CheckpointRounds(std::mutex& mutex, Checkpoint& checkpoint) : mutex_(mutex), checkpoint_(checkpoint) {}
  // Stops the writing thread (after its round) without recording more.
  ~CheckpointRounds();
  CheckpointRounds(const CheckpointRounds&) = delete;
  CheckpointRounds& operator=(const CheckpointRounds&) = delete;

  // Told each failed round's error, on the thread that ran it.
  std::function<void(const CommandError&)> on_failure;

  // The rounds write dir's download.json and flush the staging file. With
  // RoundWriter::Thread, starts the thread that writes them (with a
  // descriptor of its own); without it (or when it cannot start: false), a
  // worker that waits runs the round itself.
  bool start(const std::filesystem::path& staging_dir, const std::filesystem::path& staging_file,
             RoundWriter writer = RoundWriter::Thread);
  // Posts a segment's progress: every byte the caller wrote to the staging
  // file before this call. A later post for the segment replaces one not yet
  // recorded. Gives the ticket to wait for.
  std::uint64_t post(std::size_t index, StagedProgress progress);
  // Returns once a round that covers the ticket has ended: that round's
  // failure, if it failed. When no round runs, runs one on this thread with
  // fd (the staging file).
  Status wait(int fd, std::uint64_t ticket);
  // post, then wait.
  Status record(int fd, std::size_t index, StagedProgress progress) {
    return wait(fd, post(index, progress));
  }
  // Records everything posted so far (fd as for wait) and ends the thread:
  // the first failure of any round, if one failed.
  Status close(int fd);

 private:
  // One round over every post so far; `lock` holds mutex_ before and after.
  void run_round(std::unique_lock<std::mutex>& lock, int fd);
  // Until a round covered the ticket, running rounds when none runs.
  void await(std::unique_lock<std::mutex>& lock, int fd, std::uint64_t ticket);
  Status result_of(std::uint64_t ticket) const;  // under mutex_
  void write_loop(int fd);

  std::mutex& mutex_;
  Checkpoint& checkpoint_;
  std::filesystem::path dir_;

  // Under mutex_.
  std::condition_variable changed_;
  std::map<std::size_t, StagedProgress> pending_;
  std::uint64_t posted_ = 0;
  std::uint64_t recorded_ = 0;  // posts that a finished round covered
  bool running_ = false;        // a round runs
  bool closing_ = false;
  struct Failure {
    std::uint64_t first, last;  // the posts the round covered
    CommandError error;
  };
  std::vector<Failure> failures_;

  std::thread writer_;
};

}  // namespace korvel
