// Which tool calls of a transcript used the program, and how they are
// recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace korvel {

enum class ActionKind { Doorway, Mirror, Cli, Skill };

// "doorway", "mirror", "cli", "skill".
std::string_view action_kind_word(ActionKind kind);

// The classifier's answer for one call.
struct ToolCallClass {
  ActionKind kind = ActionKind::Cli;
  std::optional<std::string> surface;  // "mcp" or "cli", doorway only
  std::optional<std::string> verb;     // cli only
  std::vector<std::string> paths;      // absolute mirror paths, mirror only

  bool operator==(const ToolCallClass&) const = default;
};

// One recognised tool call of a session.
struct ToolAction {
  std::string tool;
  std::vector<std::string> paths;
  std::optional<std::string> at;
  std::optional<std::string> surface;
  std::optional<std::string> verb;
  std::uint64_t ordinal = 0;  // consultation ordinal; 0 for cli and skill
  std::uint64_t index = 0;    // 1-based place in the session's list
  std::uint64_t record = 0;
  std::uint64_t position = 0;
  std::uint64_t turn = 0;
  std::uint64_t compactions = 0;
  bool prompted = false;
  ActionKind kind = ActionKind::Cli;

  bool operator==(const ToolAction&) const = default;
};

inline bool is_consultation(ActionKind k) { return k == ActionKind::Doorway || k == ActionKind::Mirror; }

// nullopt when the call is not about the program. `input` is the call's
// input as text.
std::optional<ToolCallClass> classify_tool_call(std::string_view tool_name, std::string_view input);

// Appends one action, numbering it (index) and counting consultations
// (ordinal). A deque: a scan holds its actions until it ends, and a deque
// grows by small blocks where a vector would double.
void push_action(std::deque<ToolAction>& actions, std::uint64_t record, std::uint64_t position,
                 std::optional<std::string> at, ActionKind kind, std::string tool, bool prompted,
                 std::optional<std::string> surface, std::optional<std::string> verb,
                 std::vector<std::string> paths, std::uint64_t turn, std::uint64_t compactions);

// The quoted values that follow `key` inside exec_command( calls in
// source-like text, unescaped.
std::vector<std::string> exec_command_arguments(std::string_view text, std::string_view key);

// A JSON string's content, or any other value's compact JSON text.
std::string value_text(const Json& value);

// The string elements of a JSON array, in order; other elements skipped.
std::vector<std::string> string_elements(const Json& array);

}  // namespace korvel
