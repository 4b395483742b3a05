// Reading a staging file in file order while its segments still arrive: a
// byte is read once it and every byte before it hold their final bytes, so
// the whole-file SHA-256 (and whatever else the caller wants of the bytes)
// ends soon after the last segment instead of starting then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "platform/fs.hpp"
#include "util/digest.hpp"

namespace korvel {

// Whole files are read in steps of 1 MiB.
inline constexpr std::size_t kWholeFileStep = 1'048'576;

// Takes a staged file's bytes in file order.
class StagedBytesSink {
 public:
  virtual ~StagedBytesSink() = default;
  // A staging attempt begins: the bytes come again from the first one.
  virtual void restart() = 0;
  // The next bytes of the file.
  virtual void take(std::string_view bytes) = 0;
  // A segment starts here: remember the state. False when the sink cannot
  // go back to it (then a segment fetched again spoils what it took).
  virtual bool mark() { return false; }
  // Back to the state of the last mark().
  virtual void back_to_mark() {}
};

class InOrderReader {
 public:
  // The segments lie end to end from offset 0 of `file` (open for reading)
  // with these sizes; no byte of them is final yet. The sink outlives this.
  InOrderReader(UniqueFd file, std::vector<std::uint64_t> segment_sizes, StagedBytesSink& sink);
  // Stops the helper thread, if one runs, without waiting for its work.
  ~InOrderReader();
  InOrderReader(const InOrderReader&) = delete;
  InOrderReader& operator=(const InOrderReader&) = delete;

  // Starts a thread that reads whatever becomes final; false when no thread
  // could be started (finish then does all the work).
  bool start_helper();
  // The first `final_bytes` bytes of segment `index` hold their final bytes.
  // A smaller count than before takes the segment's bytes back: should they
  // have been read, reading starts again at the segment's start. Safe from
  // any thread.
  void progress(std::size_t index, std::uint64_t final_bytes);
  // The whole segment is final.
  void complete(std::size_t index);
  // Reads, on this thread, every final byte that follows the bytes read so
  // far; the count of bytes read so far. Not while a helper runs.
  std::uint64_t advance();
  // Lets the helper end once it has read every byte that is final now, and
  // returns at once.
  void wind_down();
  // Once every segment is complete: winds the helper down and waits for it,
  // reads what is left and then the file's bytes past the last segment. The
  // file's length as read; the read error, or an error when a segment is not
  // complete.
  Result<std::uint64_t> finish();
  // Whether a segment was taken back after the sink took some of its bytes
  // and the sink could not go back: it no longer holds the file's bytes.
  bool spoiled() const { return spoiled_; }

 private:
  bool ready() const;  // under mu_: something may be read, or a rewind is due
  std::uint64_t read_ready(const std::atomic<bool>* stop);
  // One read of at most a step, below `limit`; false at an error or the end of the file.
  bool read_step(std::uint64_t limit);
  void helper_loop();
  void stop_helper();
  void join_helper();

  UniqueFd file_;
  StagedBytesSink& sink_;
  std::vector<std::uint64_t> starts_;  // start offset of each segment
  std::vector<std::uint64_t> sizes_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::uint64_t> final_;  // under mu_: final bytes of each segment
  std::vector<bool> complete_;        // under mu_
  std::size_t next_ = 0;              // first segment not wholly read; under mu_
  // Under mu_: the least count segment next_ was taken back to since the
  // reader last looked; what it read beyond that is to be read again.
  std::optional<std::uint64_t> taken_back_;
  std::atomic<bool> stop_{false};  // set under mu_
  bool winding_down_ = false;      // under mu_

  // Only the thread that reads touches these.
  std::uint64_t read_ = 0;   // bytes handed to the sink
  bool marked_ = false;      // the sink's mark is at the start of segment next_
  bool can_rewind_ = false;  // and it can go back there
  bool spoiled_ = false;
  int read_errno_ = 0;
  bool at_eof_ = false;
  std::string buffer_;

  std::thread helper_;
};

// The whole-file SHA-256 of a staging file, built by an InOrderReader.
class InOrderHash {
 public:
  InOrderHash(UniqueFd file, std::vector<std::uint64_t> segment_sizes);

  bool start_helper() { return reader_.start_helper(); }
  void wind_down() { reader_.wind_down(); }
  void progress(std::size_t index, std::uint64_t final_bytes) { reader_.progress(index, final_bytes); }
  void complete(std::size_t index) { reader_.complete(index); }
  std::uint64_t advance() { return reader_.advance(); }
  // The file's length as read and its lower-case hex SHA-256 (see
  // InOrderReader::finish).
  Result<std::pair<std::uint64_t, std::string>> finish();

 private:
  class Sink : public StagedBytesSink {
   public:
    void restart() override { hash = Hasher::sha256(); }
    void take(std::string_view bytes) override { hash.update(bytes); }
    bool mark() override {
      at_mark = hash;
      return true;
    }
    void back_to_mark() override { hash = at_mark; }
    Hasher hash = Hasher::sha256();
    Hasher at_mark = Hasher::sha256();
  };

  Sink sink_;
  InOrderReader reader_;  // after sink_: it is stopped before the sink goes
};

}  // namespace korvel
