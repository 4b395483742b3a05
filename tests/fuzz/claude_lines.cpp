// Claude Code transcripts: the line readers and the transcript scan.
#include "transcript_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel::fuzz::read_transcript(korvel::fuzz::as_text(data, size), korvel::fuzz::Client::ClaudeCode);
  return 0;
}
