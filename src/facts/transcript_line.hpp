// One transcript line and the byte patterns (probes) found in it.
//
// Almost every probe starts with a double quote, so one pass over the line's
// quotes finds the first occurrence of all of them at once; the line is
// indexed on the first question asked. The few other patterns are searched
// when asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

enum class Probe : std::uint8_t {
  Timestamp,               // "timestamp":"
  TypeCustomTitle,         // "type":"custom-title"
  Cwd,                     // "cwd":"
  Version,                 // "version":"
  TypeSystem,              // "type":"system"
  SubtypeCompactBoundary,  // "subtype":"compact_boundary"
  TypeUser,                // "type":"user"
  ToolResult,              // "tool_result"
  IsMeta,                  // "isMeta":true
  IsMetaSpaced,            // "isMeta": true
  IsCompactSummary,        // "isCompactSummary":true
  IsCompactSummarySpaced,  // "isCompactSummary": true
  TypeAssistant,           // "type":"assistant"
  Model,                   // "model":"
  ToolUse,                 // "tool_use"
  TypeText,                // "type":"text"
  EventMsg,                // "event_msg"
  UserMessage,             // "user_message"
  AgentMessage,            // "agent_message"
  ResponseItem,            // "response_item"
  FunctionCall,            // "function_call"
  CustomToolCall,          // "custom_tool_call"
  SessionMeta,             // "session_meta"
  CliVersion,              // "cli_version":"
  TypeCompacted,           // "type":"compacted"
  TypeTurnContext,         // "type":"turn_context"
  Count
};

class TranscriptLine {
 public:
  explicit TranscriptLine(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }

  // Offset of the probe's first occurrence, or npos.
  std::size_t find(Probe p) const;
  bool has(Probe p) const { return find(p) != std::string_view::npos; }

  // The bytes after the probe's first occurrence up to the next double
  // quote; nullopt without the probe or without a closing quote.
  std::optional<std::string_view> value_after(Probe p) const;

  // Patterns that do not start with a quote.
  bool has_product_word() const;   // korvel, ASCII case ignored
  bool has_slash_command() const;  // <command-name>/korvel

 private:
  void index() const;

  std::string_view bytes_;
  mutable bool indexed_ = false;
  mutable std::array<std::size_t, static_cast<std::size_t>(Probe::Count)> first_{};
};

// The product word anywhere in the text, ASCII letters compared without
// regard to case.
bool mentions_korvel(std::string_view text);

// First occurrence of an exact byte pattern, or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle);

}  // namespace korvel
