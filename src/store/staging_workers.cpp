/*
 * Fetches the segments of a staging file in parallel. Each worker takes indexes from the shared
 * queue and skips verified segments. For each other segment, stage_segment resumes from the
 * checkpointed byte count by rehashing the bytes already on disk, writes the response body at the
 * segment's offset, and checks the length and SHA-256. Progress goes to CheckpointRounds at byte
 * or time intervals, and each failure path records what was received before returning. Final bytes
 * are reported through segment_progress and segment_final. The first failure or stop reason makes
 * every worker quit before taking its next segment, and run_stage_workers closes the rounds so
 * that all posted progress is recorded.
 */
#include "store/staging_workers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "backend/storage.hpp"
#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "util/digest.hpp"
#include "util/workers.hpp"

namespace korvel {

namespace {

// Reads and writes move through 64 KiB buffers.
constexpr std::size_t kStep = 65'536;

// nullopt: the segment is done; a reason word: stopped; an error: failed.
using SegmentEnd = std::expected<std::optional<std::string>, CommandError>;

CommandError segment_error(const std::string& name, const CommandError& error) {
  return with_context(error, "segment " + name);
}

// Without a stop check the run never stops on request; a returned reason ends the segment as
// stopped.
std::optional<std::string> ask_stop(const StageOptions& options) {
  if (!options.stop_check) return std::nullopt;
  return options.stop_check();
}

// Reads the first `length` bytes of the segment back from the staging
// file into the hash.
Status rehash_received(int fd, std::uint64_t offset, std::uint64_t length, Hasher& hash) {
  // The resumed hash must cover the whole segment, so the bytes already on disk are fed in before
  // the body arrives.
  std::string buffer(kStep, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, length - done));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_to_error());
    }
    // A file shorter than the recorded progress cannot be resumed; integrity_size is one of the
    // re-plan faults.
    if (n == 0)
      return std::unexpected(
          transfer_fault("local_io", "integrity_size", "staged bytes shorter than the checkpoint claims"));
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Writes all of data at offset; retries EINTR and continues short writes.
Status write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_to_error());
    }
    // A write of zero bytes would loop forever, so it is turned into EIO.
    if (n == 0) return std::unexpected(io_error_to_error(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Where the answer's body starts within the segment, or the failure.
std::expected<std::uint64_t, CommandError> body_start(const ObjectResponse& response,
                                                      const StagedSegment& segment, std::uint64_t resumed) {
  const std::string& name = segment.name;
  auto wrong_size = [&](std::uint64_t served) {
    return std::unexpected(transfer_fault("local_io", "integrity_size",
                                          name + " is " + std::to_string(served) +
                                              " bytes on the service, the layout says " +
                                              std::to_string(segment.size)));
  };
  // A 206 may start at the requested offset or at 0, and the caller restarts the segment in the
  // second case. Example: resumed 300000 and a Content-Range starting at 300000 returns 300000.
  if (response.status == 206) {
    if (!response.content_range)
      return std::unexpected(
          transfer_fault("network", "malformed_body", "206 without Content-Range for " + name));
    std::uint64_t start = response.content_range->first;
    if (start != resumed && start != 0)
      return std::unexpected(transfer_fault("network", "malformed_body",
                                            "206 for " + name + " starts at " + std::to_string(start) +
                                                ", requested " + std::to_string(resumed)));
    if (response.content_range->total && *response.content_range->total != segment.size)
      return wrong_size(*response.content_range->total);
    return start;
  }
  // Any other answer is taken as the whole segment from offset 0, so the size is checked against
  // Content-Length when one is present.
  if (response.content_length && *response.content_length != segment.size)
    return wrong_size(*response.content_length);
  return 0;
}

// Records progress first, then fails with error; a failed record wins.
CommandError fail_after_checkpoint(int fd, StageShared& shared, std::size_t index, std::uint64_t received,
                                   CommandError error) {
  // The record goes through rounds.record, so the received bytes are flushed and in download.json
  // before the error is returned, and a later attempt resumes from them.
  if (auto saved = checkpoint_segment(fd, shared, index, {received, false}); !saved)
    return std::move(saved.error());
  return error;
}

// Tells the in-order readers about final bytes, in steps of about a read of
// theirs rather than at every write.
class ProgressReport {
 public:
  ProgressReport(StageShared& shared, std::size_t index) : shared_(shared), index_(index) {}
  void operator()(std::uint64_t final_bytes, bool now = false) {
    if (!shared_.segment_progress) return;
    // Example: with told_ at 0, writes reaching 1,100,000 bytes report once and set told_ to that
    // value; the next report comes at 2,148,576 or later, unless now is set.
    if (!now && final_bytes < told_ + kProgressStep) return;
    told_ = final_bytes;
    shared_.segment_progress(index_, final_bytes);
  }

 private:
  static constexpr std::uint64_t kProgressStep = 1'048'576;
  StageShared& shared_;
  std::size_t index_;
  std::uint64_t told_ = 0;
};

SegmentEnd stage_segment(const StageContext& context, StageShared& shared, std::size_t index,
                         const StagedSegment& segment) {
  // Each segment opens its own descriptor for its pread and pwrite calls and for any round it runs
  // while waiting.
  UniqueFd file(::open(context.staging_file.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return std::unexpected(errno_to_error());
  const int fd = file.get();

  // Clamping stops a checkpoint that claims more than the segment's size from reading past the
  // segment.
  std::uint64_t resumed = std::min(segment.received, segment.size);
  Hasher hash = Hasher::sha256();
  if (resumed > 0) {
    if (auto read = rehash_received(fd, segment.offset, resumed, hash); !read)
      return std::unexpected(read.error());
  }

  // The request starts at resumed and carries the pinned validator.
  auto response = get_object(context.storage, context.bucket, segment.key, resumed, segment.validator);
  if (!response) return std::unexpected(segment_error(segment.name, response.error()));

  // A storage fault without a code is a re-plan fault, so the caller retries with a fresh plan.
  if (segment.validator && response->etag && *response->etag != *segment.validator)
    return std::unexpected(transfer_fault("storage", std::nullopt,
                                          "validator of " + segment.name + " changed (pinned " +
                                              *segment.validator + ", now " + *response->etag +
                                              "); re-planning from the current layout"));

  auto start = body_start(*response, segment, resumed);
  if (!start) return std::unexpected(std::move(start.error()));
  // The service sent the segment from its start (a 200, or a 206 from 0), so the earlier bytes are
  // rewritten and rehashed. Example: resumed 300000 with a 200 answer restarts at offset 0.
  if (*start != resumed) {
    resumed = 0;
    hash = Hasher::sha256();
  }
  // From here on each byte written stays unless the segment fails its check.
  ProgressReport report(shared, index);
  // The bytes up to resumed are final now; with now set, the readers hear of it at once.
  report(resumed, true);

  std::uint64_t received = resumed;
  std::uint64_t since = 0;
  auto last_checkpoint = std::chrono::steady_clock::now();
  std::uint64_t posted = 0;  // the ticket of this segment's last checkpoint
  std::string buffer(kStep, '\0');
  for (;;) {
    auto got = response->body.read(std::span<char>(buffer));
    // A failed body read keeps what was already written, and the next attempt resumes from
    // received.
    if (!got)
      return std::unexpected(
          fail_after_checkpoint(fd, shared, index, received, segment_error(segment.name, got.error())));
    std::size_t n = *got;
    if (n == 0) break;
    // A body longer than the layout is refused before any of it is written past the segment into
    // its neighbour.
    if (received + n > segment.size)
      return std::unexpected(fail_after_checkpoint(
          fd, shared, index, received,
          transfer_fault(
              "local_io", "integrity_size",
              segment.name + " delivered more than its " + std::to_string(segment.size) + " bytes")));
    std::string_view bytes(buffer.data(), n);
    // A local write failure returns without a checkpoint, so the last recorded progress stands.
    if (auto written = write_all_at(fd, bytes, segment.offset + received); !written)
      return std::unexpected(std::move(written.error()));
    hash.update(bytes);
    received += n;
    since += n;
    shared.transferred.fetch_add(n, std::memory_order_relaxed);
    report(received);

    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_checkpoint);
    // A negative count is taken as zero.
    std::uint64_t elapsed_secs = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    if (since >= context.options.checkpoint_bytes || elapsed_secs >= context.options.checkpoint_secs) {
      // The checkpoint is written beside the transfer; the one before it
      // must be in download.json before this one is taken.
      if (posted > 0)
        if (auto saved = shared.rounds.wait(fd, posted); !saved)
          return std::unexpected(std::move(saved.error()));
      // Once the post is made the worker moves on; the wait at its next checkpoint is where this
      // post is confirmed.
      posted = shared.rounds.post(index, {received, false});
      last_checkpoint = std::chrono::steady_clock::now();
      // The stop check comes only after progress is posted, so a stop keeps the bytes, and close
      // records the post.
      if (auto reason = ask_stop(context.options)) return reason;
      since = 0;
    }
  }

  // The body ended early; the bytes are kept and recorded so the next attempt resumes from them.
  if (received < segment.size)
    return std::unexpected(fail_after_checkpoint(
        fd, shared, index, received,
        transfer_fault("network", "reset",
                       segment.name + " ended after " + std::to_string(received) + " of " +
                           std::to_string(segment.size) + " bytes; the checkpoint keeps them")));
  std::string hex = hash.finish_hex();
  // With no expected hash, the segment passes on its length alone.
  if (segment.sha256 && *segment.sha256 != hex) {
    // The readers are told that no bytes are final, and the checkpoint is reset to 0 so the
    // segment is fetched whole next time.
    report(0, true);
    return std::unexpected(fail_after_checkpoint(
        fd, shared, index, 0,
        transfer_fault("local_io", "integrity_sha", "segment integrity mismatch for " + segment.name)));
  }
  // The bytes are checked now: the whole-file hash may pass them while they
  // are flushed.
  if (shared.segment_final) shared.segment_final(index);

  // Recorded beside the next segment's transfer; the run ends only once
  // download.json holds it.
  shared.rounds.post(index, {segment.size, true});
  return ask_stop(context.options);
}

}  // namespace

// Builds a transfer error from a message, a fault class and an optional code; is_replan_fault
// decides on these class and code values.
CommandError transfer_fault(std::string cls, std::optional<std::string> code, std::string message) {
  return CommandError::transfer({std::move(message), std::move(cls), std::move(code)});
}

Status full_fsync(int fd) {
  int err = durable_flush(fd);
  if (err == 0) return {};
  CommandError error = io_error_to_error(err);
  // An error that already maps to a transfer fault is kept as it is; any other becomes a local_io
  // fault without a code.
  if (error.kind == ErrorKind::Transfer) return std::unexpected(std::move(error));
  return std::unexpected(transfer_fault("local_io", std::nullopt, "flush: " + os_error_text(err)));
}

Status checkpoint_segment(int fd, StageShared& shared, std::size_t index, StagedProgress progress) {
  // Posts and then waits, so the progress is in download.json by the time this returns.
  return shared.rounds.record(fd, index, progress);
}

void stage_segment_worker(const StageContext& context, StageShared& shared) {
  for (;;) {
    {
      std::lock_guard lock(shared.stop_mutex);
      // A stop or a failure from any worker or round ends this worker before it takes another
      // segment; segments already in flight are not interrupted.
      if (shared.stop_reason) return;
    }
    {
      std::lock_guard lock(shared.failures_mutex);
      if (!shared.failures.empty()) return;
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(shared.queue_mutex);
      if (shared.queue.empty()) return;
      index = shared.queue.front();
      shared.queue.pop_front();
    }
    StagedSegment segment;
    {
      std::lock_guard lock(shared.checkpoint_mutex);
      // The copy keeps later updates to the shared checkpoint from changing this segment's data
      // mid-transfer.
      segment = shared.checkpoint.segments.at(index);
    }
    // Segments verified in an earlier run are kept as they are.
    if (segment.verified) continue;

    SegmentEnd end = stage_segment(context, shared, index, segment);
    if (!end) {
      std::lock_guard lock(shared.failures_mutex);
      shared.failures.push_back(std::move(end.error()));
      return;
    }
    if (*end) {
      std::lock_guard lock(shared.stop_mutex);
      // The first stop reason wins.
      if (!shared.stop_reason) shared.stop_reason = std::move(**end);
      return;
    }
  }
}

void run_stage_workers(const StageContext& context, StageShared& shared) {
  // Round failures land in failures, so workers stop before their next segment.
  shared.rounds.on_failure = [&shared](const CommandError& error) {
    std::lock_guard lock(shared.failures_mutex);
    shared.failures.push_back(error);
  };
  // If the writer thread cannot start, workers run the rounds themselves while waiting.
  shared.rounds.start(context.staging_dir, context.staging_file);
  auto work = [&context, &shared] { stage_segment_worker(context, shared); };
  // With no thread to be had, this one carries the queue.
  if (run_workers(context.options.workers, work) == 0) work();
  // Every checkpoint posted is in download.json before the run ends.
  UniqueFd file(::open(context.staging_file.c_str(), O_RDWR | O_CLOEXEC));
  (void)shared.rounds.close(file.get());
}

}  // namespace korvel
