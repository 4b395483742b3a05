// One transcript line and the byte patterns (probes) found in it.
//
// Every probe starts with a double quote, so one pass over the line's quotes
// finds the first occurrence of many of them at once; the line is indexed on
// the first question asked. A reader names the probes it asks about on most
// lines; any other probe, and the two patterns that do not start with a
// quote, are searched for on their own when asked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// A set of probes, one bit each.
using ProbeSet = std::uint32_t;
static_assert(static_cast<unsigned>(Probe::Count) < 32);
constexpr ProbeSet probe_bit(Probe p) { return ProbeSet{1} << static_cast<unsigned>(p); }
constexpr ProbeSet kEveryProbe = (ProbeSet{1} << static_cast<unsigned>(Probe::Count)) - 1;

class TranscriptLine {
 public:
  // `indexed` are the probes found in the one pass; the pass is quickest
  // when their patterns start with few distinct pairs of bytes.
  explicit TranscriptLine(std::string_view bytes, ProbeSet indexed = kEveryProbe)
      : bytes_(bytes), indexed_(indexed & kEveryProbe) {}

  // The first line of `bytes` (up to its first line feed, which is not part
  // of it), its `indexed` probes found by the pass that finds its end;
  // nullopt when `bytes` holds no line feed.
  static std::optional<TranscriptLine> first_line(std::string_view bytes, ProbeSet indexed = kEveryProbe);

  // A line that was not kept in memory: `size` bytes at `offset` of the
  // open file `fd`, read from there when first asked for. Its probes are
  // found then too.
  static TranscriptLine in_file(int fd, std::uint64_t offset, std::size_t size);

  // The line's bytes; a line in a file is read whole on the first call (what
  // cannot be read is missing from the end).
  std::string_view bytes() const;
  std::size_t size() const;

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
  friend class LinePass;
  using Offsets = std::array<std::size_t, static_cast<std::size_t>(Probe::Count)>;
  struct InFile;
  TranscriptLine(std::string_view bytes, ProbeSet indexed, const Offsets& first,
                 std::optional<bool> product_word)
      : bytes_(bytes), indexed_(indexed), known_(indexed), product_word_(product_word), first_(first) {}

  // Finds the first occurrence of each probe in `wanted` not known yet.
  void index(ProbeSet wanted) const;
  // value_after for a line in a file not read yet: reads from the value on.
  std::optional<std::string_view> value_in_file(Probe p, std::size_t begin) const;

  std::string_view bytes_;
  std::shared_ptr<InFile> in_file_;  // only for a line left in its file
  ProbeSet indexed_;
  mutable ProbeSet known_ = 0;  // probes whose first occurrence is in first_
  mutable std::optional<bool> product_word_;
  mutable Offsets first_{};
};

// Finds a line's end and its indexed probes in one pass over bytes that may
// arrive in pieces. Each call is given the line's bytes so far, from its
// start (wherever they now sit), and goes on from where the last stopped.
//
// A caller that does not keep a long line whole drops the bytes the pass is
// done with (at most droppable()); each call is then given the line's bytes
// from the first byte not dropped, and offsets stay the line's own.
class LinePass {
 public:
  explicit LinePass(ProbeSet indexed);

  // The offset of the line's line feed, or npos when `bytes` holds none yet.
  std::size_t resume(std::string_view bytes);

  // How many more of the line's first bytes the pass no longer needs.
  std::size_t droppable() const;
  void drop(std::size_t n) { dropped_ += n; }
  std::size_t dropped() const { return dropped_; }

  // The line, once resume found its end: `bytes` up to that end, none dropped.
  TranscriptLine line(std::string_view bytes) const;
  // The line, once resume found its end at `size`, as the bytes at `offset`
  // of the open file `fd`.
  TranscriptLine line_in_file(int fd, std::uint64_t offset, std::size_t size) const;

 private:
  ProbeSet indexed_;
  ProbeSet missing_;
  std::size_t pos_ = 0;      // where the next call goes on
  std::size_t dropped_ = 0;  // the line's first bytes no longer given
  TranscriptLine::Offsets first_;
  // A line that takes more than one call is also searched for the product
  // word as its bytes arrive, while they are still in the cache: a long
  // line is otherwise read once more, from memory, when the word is asked.
  std::size_t word_searched_ = 0;  // bytes searched so far; 0 for none
  bool word_ = false;
  std::size_t word_resumes() const;  // where the next search starts
};

// The product word anywhere in the text, ASCII letters compared without
// regard to case.
bool mentions_korvel(std::string_view text);

// First occurrence of an exact byte pattern, or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle);

}  // namespace korvel
