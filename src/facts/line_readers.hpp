// Readers of Claude Code and Codex transcript lines: is this a human prompt,
// which tool calls does it make, what assistant text does it hold. Each
// reader checks its probes first and parses the line as JSON only when they
// pass. A reader never fails: a line that does not parse or lacks the
// expected shape gets the negative answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/transcript_line.hpp"
#include "util/json.hpp"

namespace korvel {

enum class PromptAnswer { NotPrompt, Plain, Mentions };

// (name, input)
using ToolCall = std::pair<std::string, std::string>;

PromptAnswer claude_user_prompt(const TranscriptLine& line);
PromptAnswer codex_user_message(const TranscriptLine& line);
std::vector<ToolCall> claude_tool_uses(const TranscriptLine& line);
std::optional<ToolCall> codex_tool_call(const TranscriptLine& line);
std::optional<std::string> claude_assistant_text(const TranscriptLine& line);
std::optional<std::string> codex_agent_message(const TranscriptLine& line);

// The "text" of each element that is an object of type "text", in order.
std::vector<std::string> content_text(const Json& elements);

// One line parsed leniently (a repeated key keeps its last value); nullopt
// when it is not JSON, not valid UTF-8, holds a NUL byte, or nests arrays
// and objects more than 512 deep.
std::optional<Json> parse_line(std::string_view bytes);

}  // namespace korvel
