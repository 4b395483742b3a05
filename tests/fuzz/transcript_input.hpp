// The transcript targets: every line through one client's line readers and
// the classification of the tool calls they find, then the whole input
// through the transcript scan.
#pragma once

#include "facts/line_readers.hpp"
#include "facts/tool_calls.hpp"
#include "facts/transcript_line.hpp"
#include "facts/transcript_scan.hpp"
#include "fuzz_input.hpp"

namespace korvel::fuzz {

enum class Client { ClaudeCode, Codex };

inline void classify(const ToolCall& call) { (void)classify_tool_call(call.first, call.second); }

inline void read_transcript(std::string_view bytes, Client client) {
  for (std::string_view text : split(bytes, '\n')) {
    TranscriptLine line(text);
    (void)line.has_product_word();
    (void)line.has_slash_command();
    if (client == Client::ClaudeCode) {
      (void)claude_user_prompt(line);
      for (const ToolCall& call : claude_tool_uses(line)) classify(call);
      (void)claude_assistant_text(line);
    } else {
      (void)codex_user_message(line);
      if (auto call = codex_tool_call(line)) classify(*call);
      (void)codex_agent_message(line);
    }
  }
  (void)scan_transcript_reader(bytes, bytes.size(), client == Client::ClaudeCode ? "claude-code" : "codex");
}

}  // namespace korvel::fuzz
