// The hooks' own reading of an assistant's Bash line: lists, commands,
// groups and command substitutions, as far as the line can be read without
// running or expanding anything. Positions count code points.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::hooks {

// The list operator in front of a segment. "|&" reads as Pipe, "&!" and
// "&|" as Background.
enum class ListOp : std::uint8_t { None, Semicolon, Background, And, Or, Pipe, Newline };

// One word after quote removal.
struct ShellWord {
  std::string text;    // UTF-8
  bool plain = false;  // non-empty, only word-plain characters, no substitution or expansion
  bool bare = false;   // no quote, escape, dollar form or backquote
};

class Segment;

struct ParsedLine {
  std::vector<Segment> segments;     // the top-level list
  std::vector<ParsedLine> captures;  // substitutions in expanding here-document bodies
};

// A `$(…)` or backquote substitution inside a word or redirection target.
struct CommandCapture {
  ParsedLine line;
  bool after_group = false;  // its command already held an embedded group
};

// A simple command, or a group opened at a command start. A command's
// words and a group's list share their place, and the few commands with
// substitutions or embedded groups (groups inside the command, not at its
// start) keep them apart: a long line may hold millions of segments, and
// each stays small.
class Segment {
 public:
  enum class Kind : std::uint8_t { Command, Group };

  Segment();                                    // an empty command
  explicit Segment(std::vector<Segment> list);  // a group of the list
  Segment(Segment&& other) noexcept;
  Segment& operator=(Segment&& other) noexcept;
  ~Segment();

  Kind kind() const { return kind_; }
  ListOp operator_before = ListOp::None;
  bool backgrounded = false;  // a single "&" followed it
  // Command only.
  bool has_trailing_comment = false;
  bool has_redirection = false;

  // A command's words; none for a group.
  const std::vector<ShellWord>& words() const;
  // A command's words, to fill.
  std::vector<ShellWord>& command_words();
  // Command only.
  const std::vector<CommandCapture>& captures() const;
  const std::vector<std::vector<Segment>>& embedded_groups() const;
  // A command's substitutions and embedded groups, to fill, made on first use.
  std::vector<CommandCapture>& command_captures();
  std::vector<std::vector<Segment>>& command_embedded_groups();
  // Group only.
  const std::vector<Segment>& segments() const;

 private:
  Kind kind_ = Kind::Command;
  union {
    std::vector<ShellWord> words_;  // a command
    std::vector<Segment> list_;     // a group
  };
  std::unique_ptr<std::vector<CommandCapture>> captures_;
  std::unique_ptr<std::vector<std::vector<Segment>>> embedded_;
};

// The result of one parse. `evaluable` is false once the line used a
// construct whose effect on control flow the reader does not model.
struct LineReading {
  std::optional<ParsedLine> tree;  // none: malformed, nested deeper than 64 or over the work budget
  bool evaluable = true;
};

// Parses one Bash line as a top-level line. Never runs or expands anything.
LineReading parse_shell_line(std::string_view line);

// ASCII letters, digits and "%+-./:=@_": the characters of a plain word.
bool is_word_plain_char(char32_t c);
// The word-plain characters and the space: the characters of a plain line.
bool is_line_safe_char(char32_t c);

}  // namespace korvel::hooks
