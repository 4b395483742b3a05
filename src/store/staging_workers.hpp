// The staging workers: threads that move the segments of one snapshot from
// the store into download.bin with ranged reads, each at its own offset,
// hashing and checkpointing as they go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "backend/transport.hpp"
#include "foundation/error.hpp"
#include "store/checkpoint.hpp"
#include "store/staging_hash.hpp"
#include "store/staging_rounds.hpp"

namespace korvel {

namespace fs = std::filesystem;

struct StageOptions {
  StopCheck stop_check;  // may be empty; answers "budget", "drain", ...
  std::uint64_t checkpoint_bytes = 8 * 1024 * 1024;
  std::uint64_t checkpoint_secs = 30;
  unsigned workers = 4;
  // May be null: takes the staged bytes in file order while they arrive,
  // on a thread of its own, so that the caller need not read them again.
  StagedBytesSink* follower = nullptr;
};

// What the workers of one run share; each part under its own mutex, and
// no worker ever holds two of them.
struct StageShared {
  // Set before the workers start; told, on a worker's thread, how many
  // leading bytes of a segment hold what was fetched for it (a smaller count
  // than before takes bytes back), and each segment whose bytes are all
  // written and checked.
  std::function<void(std::size_t, std::uint64_t)> segment_progress;
  std::function<void(std::size_t)> segment_final;

  std::mutex stop_mutex;
  std::optional<std::string> stop_reason;

  std::mutex failures_mutex;
  std::vector<CommandError> failures;

  std::mutex queue_mutex;
  std::deque<std::size_t> queue;  // segment indices, taken from the front

  std::mutex checkpoint_mutex;
  Checkpoint checkpoint;
  CheckpointRounds rounds{checkpoint_mutex, checkpoint};  // what records the checkpoint

  std::atomic<std::uint64_t> transferred{0};  // bytes written from responses
};

// Read-only for the workers.
struct StageContext {
  const StorageContext& storage;
  std::string bucket;
  fs::path staging_dir;
  fs::path staging_file;
  const StageOptions& options;
};

// Starts max(1, workers) threads and returns when every one has ended;
// the results are in shared.
void run_stage_workers(const StageContext& context, StageShared& shared);
// The body of one worker thread.
void stage_segment_worker(const StageContext& context, StageShared& shared);

// Records the segment's progress and returns once download.json counts it
// (the bytes written before the call flushed first), with the failure of the
// round that recorded it, if it failed.
Status checkpoint_segment(int fd, StageShared& shared, std::size_t index, StagedProgress progress);

// A Transfer error carrying a fault of that class and code.
CommandError transfer_fault(std::string cls, std::optional<std::string> code, std::string message);

// Flushes an open file to the device: the permission or disk-full fault,
// else local_io "flush: {error}".
Status full_fsync(int fd);

}  // namespace korvel
