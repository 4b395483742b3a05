/*
 * Decides whether one tool call used the program and in which way. classify_tool_call tests the
 * tool name and the input text in a fixed order: doorway marker, skill, mirror path, then program
 * commands. Commands are pulled from the input as JSON, or failing that from exec_command( calls
 * in source-like text, and the verb is read after any options. push_action appends a recognised
 * call to a session's list, giving it a 1-based index and, for doorway and mirror calls, a running
 * consultation count.
 */
#include "facts/tool_calls.hpp"

#include <algorithm>

#include "facts/line_readers.hpp"
#include "util/ascii.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

constexpr std::string_view kDoorwayPrefix = "mcp__korvel__";
constexpr std::string_view kMirror = ".korvel/mirror/";

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Bytes that may appear in a mirror path token; quotes, white space, brackets and backslashes end
// it.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '_' || c == '~';
}

// Grows each occurrence of the mirror marker out to a whole token in both directions. Only
// absolute tokens are kept, once each, in first-seen order. In cat "/h/.korvel/mirror/a.md"
// x/.korvel/mirror/b, the first yields /h/.korvel/mirror/a.md because the quote stops it, and the
// relative second is dropped.
std::vector<std::string> mirror_paths(std::string_view input) {
  std::vector<std::string> paths;
  std::size_t pos = input.find(kMirror);
  while (pos != std::string_view::npos) {
    std::size_t start = pos;
    while (start > 0 && is_path_char(input[start - 1])) --start;
    std::size_t end = pos + kMirror.size();
    while (end < input.size() && is_path_char(input[end])) ++end;
    std::string token(input.substr(start, end - start));
    if (token.starts_with('/') && std::find(paths.begin(), paths.end(), token) == paths.end())
      paths.push_back(std::move(token));
    // Resuming past the token's end stops a second marker inside the same token from yielding the
    // path again; pos + 1 guarantees progress.
    pos = input.find(kMirror, std::max(pos + 1, end));
  }
  return paths;
}

std::string_view last_piece(std::string_view s) {
  std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// A path such as /usr/local/bin/korvel counts as the program, judged by its last piece.
bool is_program(std::string_view token) { return last_piece(token) == "korvel"; }

// A "command" or "cmd" value as one command string.
std::optional<std::string> command_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> parts = string_elements(v);
  if (parts.empty()) return std::nullopt;
  // For a list not led by the program, such as ["bash", "-lc", "korvel status"], the last element
  // is taken as the command; a program-led list is joined with single spaces.
  if (!is_program(parts.front())) return parts.back();
  std::string joined;
  for (const auto& p : parts) {
    // Comparing addresses puts a space before every element except the first.
    if (&p != &parts.front()) joined += ' ';
    joined += p;
  }
  return joined;
}

std::vector<std::string> command_strings(std::string_view input) {
  std::vector<std::string> out;
  // Read like a transcript line: a repeated key keeps its last value.
  if (auto parsed = parse_line(input); parsed && parsed->is_object()) {
    // Both keys are collected, command before cmd, and each gives at most one string.
    for (const char* key : {"command", "cmd"})
      if (const Json* v = json::find(*parsed, key))
        if (auto s = command_string(*v)) out.push_back(std::move(*s));
  }
  // Only when the JSON reading gives no command is the input scanned as source text, with cmd
  // values placed before command values.
  if (out.empty()) {
    out = exec_command_arguments(input, "cmd");
    for (auto& s : exec_command_arguments(input, "command")) out.push_back(std::move(s));
  }
  return out;
}

// The verb token of a program call, or nullopt when the command string does
// not call the program or names no verb.
std::optional<std::string_view> verb_token(std::string_view command) {
  std::vector<std::string_view> tokens = split_white_space(command);
  if (tokens.empty() || !is_program(tokens.front())) return std::nullopt;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    // These three options take a value, which is skipped along with them. In korvel --client c
    // --json status the verb is status.
    if (t == "--client" || t == "--session-id" || t == "--session-file") {
      ++i;
      continue;
    }
    if (t.starts_with('-')) continue;
    return t;
  }
  return std::nullopt;
}

std::string_view verb_prefix(std::string_view token) {
  std::size_t n = 0;
  while (n < token.size() && ((token[n] >= 'a' && token[n] <= 'z') || token[n] == '-')) ++n;
  return token.substr(0, n);
}

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Whether the key at `pos` sits inside the argument list of exec_command(.
bool inside_exec_command(std::string_view text, std::size_t pos) {
  // Walks back from the key, skipping balanced parenthesis pairs, to the nearest unmatched '('.
  // The text before that paren, less trailing white space, must end with exec_command. Parentheses
  // are counted even inside quoted text.
  int depth = 0;
  for (std::size_t j = pos; j-- > 0;) {
    if (text[j] == ')') {
      ++depth;
    } else if (text[j] == '(') {
      if (depth > 0) {
        --depth;
        continue;
      }
      std::size_t k = j;
      while (k > 0 && is_ascii_space(text[k - 1])) --k;
      return text.substr(0, k).ends_with("exec_command");
    }
  }
  // No unmatched '(' before the key means the key is inside no call.
  return false;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  // Matches are found left to right without overlap, and the result is built in a new string, so
  // text inserted from `to` is never searched again.
  for (std::size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size()) {
    out.append(s, i, p - i);
    out.append(to);
  }
  out.append(s, i);
  s = std::move(out);
}

}  // namespace

std::string_view action_kind_word(ActionKind kind) {
  switch (kind) {
    case ActionKind::Doorway:
      return "doorway";
    case ActionKind::Mirror:
      return "mirror";
    case ActionKind::Cli:
      return "cli";
    case ActionKind::Skill:
      return "skill";
  }
  // Reached only by a value outside the four enumerators.
  return "cli";
}

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::dump_compact(value);
}

// The checks run in order and the first match wins: doorway marker in the name or input, skill
// (case-insensitive), mirror marker (case-sensitive), then commands. Input without the exact
// lowercase product word is rejected before any command parsing.
std::optional<ToolCallClass> classify_tool_call(std::string_view tool_name, std::string_view input) {
  if (tool_name.starts_with(kDoorwayPrefix) || contains(input, kDoorwayPrefix))
    return ToolCallClass{ActionKind::Doorway, "mcp", std::nullopt, {}};
  const std::string lower = ascii::lower(input);
  if (tool_name == "Skill" && contains(lower, "korvel")) return ToolCallClass{ActionKind::Skill, {}, {}, {}};
  if (contains(lower, "skills/korvel/skill.md")) return ToolCallClass{ActionKind::Skill, {}, {}, {}};
  if (contains(input, kMirror)) return ToolCallClass{ActionKind::Mirror, {}, {}, mirror_paths(input)};
  if (!contains(input, "korvel")) return std::nullopt;

  const std::vector<std::string> commands = command_strings(input);
  // An open verb makes a doorway call from any tool, and this check comes before the file tools
  // below are excluded.
  for (const auto& c : commands)
    if (auto verb = verb_token(c); verb && *verb == "open")
      return ToolCallClass{ActionKind::Doorway, "cli", std::nullopt, {}};
  // These tools name the program in paths or patterns rather than running it.
  if (tool_name == "Read" || tool_name == "Grep" || tool_name == "Glob" || tool_name == "Edit" ||
      tool_name == "Write")
    return std::nullopt;
  for (const auto& c : commands) {
    auto verb = verb_token(c);
    if (!verb) continue;
    std::string_view prefix = verb_prefix(*verb);
    // A prefix that is empty, longer than 24 bytes or exactly open is not taken as a cli verb, and
    // the scan moves to the next command. A token such as open, therefore ends up as neither
    // doorway nor cli.
    if (!prefix.empty() && prefix.size() <= 24 && prefix != "open")
      return ToolCallClass{ActionKind::Cli, std::nullopt, std::string(prefix), {}};
  }
  return std::nullopt;
}

void push_action(std::deque<ToolAction>& actions, std::uint64_t record, std::uint64_t position,
                 std::optional<std::string> at, ActionKind kind, std::string tool, bool prompted,
                 std::optional<std::string> surface, std::optional<std::string> verb,
                 std::vector<std::string> paths, std::uint64_t turn, std::uint64_t compactions) {
  ToolAction a;
  a.tool = std::move(tool);
  a.paths = std::move(paths);
  a.at = std::move(at);
  a.surface = std::move(surface);
  a.verb = std::move(verb);
  // Every consultation before it was numbered here, so the last one's
  // ordinal counts them all; no pass over the whole list per action.
  if (is_consultation(kind)) {
    auto last = std::find_if(actions.rbegin(), actions.rend(),
                             [](const ToolAction& x) { return is_consultation(x.kind); });
    // With actions Doorway (ordinal 1), Cli (0) and Mirror (2), a new Doorway finds the Mirror and
    // gets ordinal 3 and index 4.
    a.ordinal = last == actions.rend() ? 1 : last->ordinal + 1;
  }
  a.index = actions.size() + 1;
  a.record = record;
  a.position = position;
  a.turn = turn;
  a.compactions = compactions;
  a.prompted = prompted;
  a.kind = kind;
  actions.push_back(std::move(a));
}

std::vector<std::string> exec_command_arguments(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  if (key.empty()) return out;
  // Each occurrence of the key is checked in turn; the next search starts after this key whether
  // or not it matched.
  for (std::size_t p = text.find(key); p != std::string_view::npos; p = text.find(key, p + key.size())) {
    if (p == 0) continue;
    char before = text[p - 1];
    // The key must start a word, preceded by white space, a quote, a comma or '{', so xcmd does
    // not count.
    if (!is_ascii_space(before) && before != '"' && before != '\'' && before != ',' && before != '{')
      continue;
    std::size_t line_start = text.rfind('\n', p - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    // Any // earlier on the key's line marks the key as commented out, even a // inside a string.
    if (contains(text.substr(line_start, p - line_start), "//")) continue;
    if (!inside_exec_command(text, p)) continue;

    std::size_t k = p + key.size();
    // One quote closing a quoted key is allowed before the colon, as in "cmd": 'x'.
    if (k < text.size() && (text[k] == '\'' || text[k] == '"')) ++k;
    while (k < text.size() && is_ascii_space(text[k])) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    ++k;
    while (k < text.size() && is_ascii_space(text[k])) ++k;
    // The value must be a string in double quotes, single quotes or backticks; any other value is
    // skipped.
    if (k >= text.size() || (text[k] != '"' && text[k] != '\'' && text[k] != '`')) continue;
    const char quote = text[k++];
    std::size_t begin = k;
    bool closed = false;
    while (k < text.size()) {
      // A backslash skips the byte after it, so an escaped quote does not close the value. A
      // trailing backslash runs past the end and leaves the value unclosed.
      if (text[k] == '\\') {
        k += 2;
      } else if (text[k] == quote) {
        closed = true;
        break;
      } else {
        ++k;
      }
    }
    if (!closed) continue;
    std::string value(text.substr(begin, k - begin));
    // Six escapes are undone in this order; other backslash sequences stay as written. For
    // exec_command({cmd: 'korvel status'}) the value is korvel status.
    replace_all(value, "\\\"", "\"");
    replace_all(value, "\\'", "'");
    replace_all(value, "\\`", "`");
    replace_all(value, "\\n", "\n");
    replace_all(value, "\\t", "\t");
    replace_all(value, "\\\\", "\\");
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace korvel
