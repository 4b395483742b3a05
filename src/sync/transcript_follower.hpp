// Scanning a snapshot's transcript from the bytes staging or copying hands
// over in file order, so that the file need not be read again for its facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "facts/transcript_scan.hpp"
#include "store/staging_hash.hpp"

namespace korvel {

class TranscriptFollower : public StagedBytesSink {
 public:
  // Scans as a transcript of that client ("unknown" reads no client forms).
  explicit TranscriptFollower(std::string_view client) : client_(client), scanner_(client) {}

  void restart() override;
  void take(std::string_view bytes) override;
  // The bytes taken since the last restart.
  std::uint64_t taken() const { return taken_; }
  // The scan of the bytes taken, stating their count as the size. The
  // follower is spent afterwards.
  TranscriptScan finish() { return scanner_.finish(taken_); }

 private:
  std::string client_;
  TranscriptScanner scanner_;
  std::uint64_t taken_ = 0;
};

}  // namespace korvel
