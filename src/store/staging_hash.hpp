// The whole-file SHA-256 of a staging file, built in file order while its
// segments still arrive: a segment is hashed once it and every segment
// before it hold their final bytes, so the whole-file check ends soon
// after the last segment instead of starting then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "platform/fs.hpp"
#include "util/digest.hpp"

namespace korvel {

// Whole files are read in steps of 1 MiB.
inline constexpr std::size_t kWholeFileStep = 1'048'576;

class InOrderHash {
 public:
  // The segments lie end to end from offset 0 of `file` (open for reading)
  // with these sizes; none is complete yet.
  InOrderHash(UniqueFd file, const std::vector<std::uint64_t>& segment_sizes);
  // Stops the helper thread, if one runs, without waiting for its work.
  ~InOrderHash();
  InOrderHash(const InOrderHash&) = delete;
  InOrderHash& operator=(const InOrderHash&) = delete;

  // Starts a thread that hashes whatever becomes ready; false when no thread
  // could be started (finish then does all the work).
  bool start_helper();
  // Segment `index` holds its final bytes and will not change again. Safe
  // from any thread.
  void complete(std::size_t index);
  // Hashes, on this thread, every complete segment whose predecessors are
  // hashed; the count of bytes hashed so far. Not while a helper runs.
  std::uint64_t advance();
  // Once every segment is complete: stops the helper, hashes what is left
  // and then the file's bytes past the last segment. The file's length as
  // read and its lower-case hex SHA-256; the read error, or an error when a
  // segment is not complete.
  Result<std::pair<std::uint64_t, std::string>> finish();

 private:
  bool ready() const;  // under mu_
  // advance(), giving up between reads once *stop is set.
  std::uint64_t hash_ready(const std::atomic<bool>* stop);
  // One read of at most a step, below `limit`; false at an error or the end of the file.
  bool read_step(std::uint64_t limit);
  void helper_loop();
  void stop_helper();

  UniqueFd file_;
  std::vector<std::uint64_t> ends_;  // end offset of each segment

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<bool> complete_;     // under mu_
  std::atomic<bool> stop_{false};  // set under mu_
  std::size_t next_ = 0;           // first segment not wholly hashed; under mu_

  // Only the thread that advances touches these.
  Hasher hash_ = Hasher::sha256();
  std::uint64_t hashed_ = 0;
  int read_errno_ = 0;
  bool at_eof_ = false;
  std::string buffer_;

  std::thread helper_;
};

}  // namespace korvel
