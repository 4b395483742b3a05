// Finds the session commands (join, leave, sync, open, status) that a
// parsed Bash line would run, with the conditions under which it would run
// them, and counts where the raw text names one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hooks/shell_line.hpp"

namespace korvel::hooks {

// What a session command waits for from the commands before it.
enum class After {
  Success,  // `&&`
  Failure,  // `||`
  Output,   // `|`
};

// One condition a session command runs under, inside the conditions of the
// lists around it (`outer`). Conditions form a tree: every use under the
// same lists shares one chain rather than a copy of it, so a line of many
// session commands inside deep nesting holds each condition once. `what`
// names the commands before it: "the command before it", "the list before
// it", or a plain command's words in backquotes.
struct Condition {
  After after = After::Success;
  std::string what;
  std::shared_ptr<const Condition> outer;  // null at the outermost
  std::size_t depth = 1;                   // conditions in the chain, this one included
};
// The innermost condition of a chain; null for none.
using Conditions = std::shared_ptr<const Condition>;

// A chain's conditions, outermost first.
std::vector<const Condition*> outermost_first(const Conditions& conditions);

// The condition as a phrase, naming the commands before as `what`: "only if
// `make` succeeded (`&&`)", "only if … failed (`||`)" or "with the output of
// … as its input (`|`)".
std::string condition_text(After after, std::string_view what);
// The two texts the phrase puts around `what`.
std::pair<std::string_view, std::string_view> condition_parts(After after);

// One session command found in a line.
struct SessionCommandUse {
  std::string_view subcommand;            // "join", "leave", "sync", "open" or "status" (static text)
  Conditions conditions;                  // the innermost; outermost first through `outer`
  std::optional<std::string> plain_text;  // from the program word on; none when any part is not plain
  bool established = true;                // whether and when the line runs it could be told
  bool captured = false;                  // it stood inside a command substitution
};

// What the scan hands down to the lists inside a line.
struct ScanContext {
  Conditions conditions;
  bool established = true;
  bool captured = false;
};

// True for "join", "leave", "sync", "open" and "status".
bool is_session_subcommand(std::string_view word);

// Appends the line's session commands in order, here-document captures
// last. `exe_path` may be empty.
void collect_session_commands(const ParsedLine& line, std::string_view exe_path, const ScanContext& context,
                              std::vector<SessionCommandUse>& out);

// Scans one list; true when every segment is a plain, unwrapped session
// command without substitutions.
bool scan_pipeline_for_session_commands(const std::vector<Segment>& segments, std::string_view exe_path,
                                        const ScanContext& context, std::vector<SessionCommandUse>& out);

// Each character outside the plain-line set (tab, newline, quotes and
// non-ASCII included) becomes one space.
std::string blank_shell_punctuation(std::string_view text);
// As blank_shell_punctuation, but '"', '\'' and '\\' are dropped.
std::string strip_quote_chars(std::string_view text);

// The words of text in which only spaces separate words (runs of them
// count as one): a plain line, or normalised text. The views point into it.
std::vector<std::string_view> split_at_spaces(std::string_view text);

// False when neither normalisation of the raw text can name the program
// word ("korvel" or `exe_path`), so both counts below are 0 there.
bool may_name_program(std::string_view raw, std::string_view exe_path);

// Adjacent word pairs (program word, session subcommand) in normalised text.
std::size_t count_session_command_mentions(std::string_view exe_path, std::string_view normalised);
// True when normalised text holds the program word followed by "invite".
bool has_korvel_invite_pair(std::string_view normalised, std::string_view exe_path);

}  // namespace korvel::hooks
