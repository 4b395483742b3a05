// The part workers of one S3 multipart upload: threads over a shared queue
// of pinned parts that re-read each part, sign it with its pinned SHA-256,
// PUT it through the upload transport and record the accepted part.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "store/obligation.hpp"
#include "store/part_buffers.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "store/transfer_settings.hpp"

namespace korvel {

// What the workers of one attempt share. Each cell has its own mutex and
// no worker holds two at once; a later write of a cell replaces the earlier.
struct PartUploadShared {
  PartUploadShared(const StoreClient& store, std::string bucket_name, std::string object_key,
                   std::string upload, std::filesystem::path transcript_path, std::filesystem::path staging,
                   std::size_t segment, const TransferSettings& transfer, Obligation& obligation,
                   PartBuffers& part_buffers)
      : client(store),
        bucket(std::move(bucket_name)),
        key(std::move(object_key)),
        upload_id(std::move(upload)),
        transcript(std::move(transcript_path)),
        staging_dir(std::move(staging)),
        segment_index(segment),
        settings(transfer),
        record(obligation),
        buffers(part_buffers) {}

  const StoreClient& client;
  const std::string bucket;
  const std::string key;
  const std::string upload_id;
  const std::filesystem::path transcript;
  const std::filesystem::path staging_dir;
  const std::size_t segment_index;
  const TransferSettings& settings;

  std::mutex queue_mutex;
  std::vector<PinnedPart> queue;  // the workers take from the end
  std::size_t workers = 1;        // how many take from it
  std::mutex record_mutex;
  Obligation& record;
  std::mutex stop_mutex;
  std::optional<std::string> stop;
  std::mutex failed_mutex;
  std::optional<CommandError> failed;
  std::mutex abandoned_mutex;
  std::optional<std::string> abandoned;
  std::atomic<std::uint64_t> bytes_sent{0};
  PartBuffers& buffers;  // every part sent is read into one of these
};

// The part buffers an upload with this many workers keeps: one part each.
// A part is read ahead into the buffer of a part whose body has gone out
// while its answer is awaited.
inline std::size_t part_buffer_limit(std::size_t workers) { return std::max<std::size_t>(1, workers); }

// The body of one worker thread. Every outcome lands in the shared cells;
// nothing escapes, an exception included.
void upload_part_worker(PartUploadShared& shared) noexcept;

// Runs max(1, workers) workers as scoped threads and waits for all of them.
void run_part_workers(PartUploadShared& shared, std::size_t workers);

}  // namespace korvel
