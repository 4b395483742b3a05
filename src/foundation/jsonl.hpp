// JSON Lines logs: one compact JSON value per line, appended under the
// directory's .sync-log.lock and rotated to "<name>.jsonl.1" past 5 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "util/json.hpp"

namespace korvel {

// A log larger than this is rotated before the next append.
inline constexpr std::uint64_t kJsonlRotateBytes = 5 * 1024 * 1024;

// Appends value as one line to path. Creates the directory (0777 less the
// umask), its .sync-log.lock and the log (both 0600) as needed, rotates a
// log past kJsonlRotateBytes, and starts a new line when the last one was
// torn. Never fails towards the caller: a line that cannot be written is
// dropped, and so is one whose log or lock file is a link or not a
// regular file.
void append_jsonl(const std::filesystem::path& path, const Json& value);
// append_jsonl for several values in order, under one hold of the lock;
// the log is rotated between two of them as it would be between two appends.
void append_jsonl_lines(const std::filesystem::path& path, std::span<const Json> values);

// How many values a writer of many lines holds before it appends them.
inline constexpr std::size_t kJsonlBatchValues = 256;

// Values gathered a batch at a time: add() hands a full batch to the sink,
// flush() what is left. A writer of many lines holds at most one batch of
// them, and the sink gets them in the order they were added.
class JsonlBatches {
 public:
  using Sink = std::function<void(std::span<const Json>)>;
  JsonlBatches(std::size_t batch, Sink sink);
  // Batches of kJsonlBatchValues appended to the log at path.
  explicit JsonlBatches(const std::filesystem::path& path);

  // True when it handed a batch on.
  bool add(Json value);
  void flush();

 private:
  std::size_t batch_;
  Sink sink_;
  std::vector<Json> held_;
};

// append_jsonl on log/sync.jsonl under the state home.
void append_sync_event(const Json& value);

}  // namespace korvel
