/*
 * Feeds staged bytes to the scanner and counts them; restart discards both.
 */
#include "sync/transcript_follower.hpp"

namespace korvel {

void TranscriptFollower::restart() {
  scanner_ = TranscriptScanner(client_);
  taken_ = 0;
}

void TranscriptFollower::take(std::string_view bytes) {
  scanner_.feed(bytes);
  taken_ += bytes.size();
}

}  // namespace korvel
