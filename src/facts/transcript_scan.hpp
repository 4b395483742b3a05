// Scanning one Claude Code or Codex transcript (JSON Lines) into its facts,
// the tool actions that used the program, turn summaries and absence claims.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts/session_facts.hpp"
#include "facts/tool_calls.hpp"
#include "foundation/error.hpp"

namespace korvel {

// One closed turn that had at least one action.
struct TurnSummary {
  std::uint64_t turn = 0;
  bool prompted = false;  // the opening prompt mentions the product word
  bool closed = false;    // closed by a following prompt, not by the end
  std::uint64_t actions = 0;
  std::uint64_t mirror_reads = 0;
  std::uint64_t distinct_files = 0;
  std::vector<std::string> paths;  // every mirror path, repeats kept
  bool opened = false;             // some action is a doorway action
  ActionKind kind = ActionKind::Cli;
  std::optional<std::string> surface;
  std::optional<std::string> at;
  std::int64_t duration_secs = 0;
  std::uint64_t record = 0;
  std::uint64_t last_record = 0;
  std::uint64_t compactions_before = 0;

  bool operator==(const TurnSummary&) const = default;
};

// One closed turn without actions whose assistant text claimed something
// is undecided or not found.
struct AbsenceClaim {
  std::uint64_t turn = 0;
  std::optional<std::string> at;
  std::uint64_t record = 0;
  std::uint64_t compactions_before = 0;
  bool closed = false;

  bool operator==(const AbsenceClaim&) const = default;
};

struct TranscriptScan {
  SessionFacts facts;
  std::vector<ToolAction> actions;
  std::vector<TurnSummary> turns;
  std::vector<AbsenceClaim> absences;
  std::optional<std::string> model;           // the last one named
  std::optional<std::string> client_version;  // the first one named
  std::uint64_t prompt_count = 0;
};

// `client` is "claude-code" or "codex"; any other text reads no client
// forms (only times, sizes and the record count are filled).

// Scans bytes the caller already holds; size_bytes is the size it states.
TranscriptScan scan_transcript_reader(std::string_view bytes, std::uint64_t size_bytes,
                                      std::string_view client);

// Scans a transcript handed over in pieces, in order; a piece may end
// anywhere, inside a line too.
class TranscriptScanner {
 public:
  explicit TranscriptScanner(std::string_view client);
  ~TranscriptScanner();
  TranscriptScanner(TranscriptScanner&&) noexcept;
  TranscriptScanner& operator=(TranscriptScanner&&) noexcept;

  void feed(std::string_view bytes);
  // The scan of everything fed; size_bytes is the size the caller states.
  // The scanner is spent afterwards.
  TranscriptScan finish(std::uint64_t size_bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Scans a file; size_bytes is its size at opening. Fails only on I/O errors.
Result<TranscriptScan> read_session_facts(const std::filesystem::path& path, std::string_view client);

// read_session_facts keeping only the facts.
Result<SessionFacts> transcript_facts_only(const std::filesystem::path& path, std::string_view client);

// Whether assistant text claims something is absent, undecided or not found.
bool absence_matches(std::string_view text);

}  // namespace korvel
