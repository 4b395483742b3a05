#include "hooks/session_scan.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "util/utf8.hpp"

namespace korvel::hooks {
namespace {

constexpr std::array<std::string_view, 5> kSessionSubcommands{"status", "leave", "join", "sync", "open"};
// Words after which the rest of a list may not run at all.
constexpr std::array<std::string_view, 10> kEarlyExitWords{".",     "exit",   "exec",   "kill",   "eval",
                                                           "break", "return", "logout", "source", "continue"};

bool is_program_word(std::string_view w, std::string_view exe_path) {
  return w == "korvel" || (!exe_path.empty() && w == exe_path);
}

bool starts_with_dash(std::string_view w) { return !w.empty() && w.front() == '-'; }

// A shell variable name: a letter or "_", then letters, digits or "_".
bool is_name(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Whether a command's words hold an early-exit word. A group's answer
// comes from the scan of its list, so that nesting does not read the same
// words again at every level.
bool has_early_exit_word(std::span<const ShellWord> words) {
  return std::any_of(words.begin(), words.end(), [](const ShellWord& w) {
    return std::find(kEarlyExitWords.begin(), kEarlyExitWords.end(), w.text) != kEarlyExitWords.end();
  });
}

std::string join_words(std::span<const ShellWord> words) {
  std::string out;
  for (const ShellWord& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

// How the advice names what ran before a session command.
std::string describe_preceding(std::span<const Segment> segments) {
  constexpr std::string_view kCommand = "the command before it";
  if (segments.empty()) return std::string(kCommand);
  if (segments.size() >= 2) return "the list before it";
  const Segment* s = &segments.front();
  while (s->kind() == Segment::Kind::Group && !s->backgrounded && s->segments().size() == 1)
    s = &s->segments().front();
  if (s->kind() == Segment::Kind::Group) return std::string(kCommand);
  bool all_plain =
      std::all_of(s->words().begin(), s->words().end(), [](const ShellWord& w) { return w.plain; });
  if (s->backgrounded || s->has_trailing_comment || s->words().empty() || !s->embedded_groups().empty() ||
      !all_plain)
    return std::string(kCommand);
  return "`" + join_words(s->words()) + "`";
}

Conditions add_condition(const Conditions& outer, After after, std::string what) {
  return std::make_shared<const Condition>(
      Condition{after, std::move(what), outer, outer ? outer->depth + 1 : 1});
}

// Records the command when it runs a session subcommand; true when it is
// one plain, unwrapped session command without substitutions.
// `conditions` gives the conditions it runs under, asked for only on a match.
template <class ConditionsOf>
bool recognise_command(const Segment& s, std::string_view exe_path, const ConditionsOf& conditions,
                       bool established, bool captured, std::vector<SessionCommandUse>& out) {
  const auto& words = s.words();
  if (words.empty()) return false;
  const std::string& first = words.front().text;
  if (auto eq = first.find('='); eq != std::string::npos && eq >= 1 && is_name(first.substr(0, eq)))
    return false;  // an assignment prefix
  if (first == "env" || first == "sudo") return false;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string& w = words[k].text;
    std::size_t takes = (w == "exec" || w == "time" || w == "nohup" || w == "command") ? 1
                        : (w == "timeout" || w == "gtimeout")                          ? 2
                                                                                       : 0;
    if (takes == 0) break;
    if (k + 1 < words.size() && starts_with_dash(words[k + 1].text)) return false;  // a wrapper option
    k += takes;
    if (k >= words.size()) return false;
  }
  const ShellWord& program = words[k];
  if (!program.plain || !is_program_word(program.text, exe_path)) return false;
  std::size_t j = k + 1;
  while (j < words.size() && starts_with_dash(words[j].text)) ++j;
  if (j >= words.size()) return false;
  if (!words[j].plain) return false;
  const auto subcommand = std::find(kSessionSubcommands.begin(), kSessionSubcommands.end(), words[j].text);
  if (subcommand == kSessionSubcommands.end()) return false;

  std::span<const ShellWord> after(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
  std::optional<std::string> plain_text;
  bool all_plain = std::all_of(after.begin(), after.end(), [](const ShellWord& w) { return w.plain; });
  if (!s.has_trailing_comment && s.embedded_groups().empty() && all_plain) {
    plain_text = program.text;
    for (const ShellWord& w : after) *plain_text += " " + w.text;
  }
  const bool plain = plain_text.has_value();
  out.push_back(SessionCommandUse{*subcommand, conditions(), std::move(plain_text), established, captured});
  return k == 0 && s.captures().empty() && plain;
}

// Maps each character to at most one: a plain-line character stays, quotes
// and backslashes go when `drop_quotes`, anything else (a whole multi-byte
// character included) becomes one space.
std::string normalise(std::string_view text, bool drop_quotes) {
  std::string out(text.size(), ' ');
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += std::max<std::size_t>(1, utf8::sequence_length(text, i));
      out[n++] = ' ';
      continue;
    }
    ++i;
    if (drop_quotes && (c == '"' || c == '\'' || c == '\\')) continue;
    out[n++] = is_line_safe_char(static_cast<char32_t>(c)) ? c : ' ';
  }
  out.resize(n);
  return out;
}

// Adjacent pairs (program word, a word `second_matches`), read word by word.
std::size_t count_pairs(std::string_view normalised, std::string_view exe_path,
                        bool (*second_matches)(std::string_view)) {
  std::size_t n = 0;
  std::string_view previous;
  std::size_t i = 0;
  while (i < normalised.size()) {
    while (i < normalised.size() && normalised[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < normalised.size() && normalised[i] != ' ') ++i;
    if (i == start) break;
    const std::string_view word = normalised.substr(start, i - start);
    if (!previous.empty() && is_program_word(previous, exe_path) && second_matches(word)) ++n;
    previous = word;
  }
  return n;
}

// True when `word`'s characters stand in order in the text with nothing but
// dropped quote characters between them.
bool may_hold(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word.front()); at != std::string_view::npos;
       at = text.find(word.front(), at + 1)) {
    std::size_t i = at + 1, k = 1;
    while (k < word.size() && i < text.size()) {
      if (text[i] == word[k]) {
        ++i;
        ++k;
      } else if (text[i] == '"' || text[i] == '\'' || text[i] == '\\') {
        ++i;
      } else {
        break;
      }
    }
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

bool may_name_program(std::string_view raw, std::string_view exe_path) {
  return may_hold(raw, "korvel") || may_hold(raw, exe_path);
}

std::pair<std::string_view, std::string_view> condition_parts(After after) {
  switch (after) {
    case After::Success:
      return {"only if ", " succeeded (`&&`)"};
    case After::Failure:
      return {"only if ", " failed (`||`)"};
    case After::Output:
      return {"with the output of ", " as its input (`|`)"};
  }
  return {};
}

std::string condition_text(After after, std::string_view what) {
  const auto [before, behind] = condition_parts(after);
  std::string out(before);
  (out += what) += behind;
  return out;
}

std::vector<const Condition*> outermost_first(const Conditions& conditions) {
  std::vector<const Condition*> out(conditions ? conditions->depth : 0);
  std::size_t i = out.size();
  for (const Condition* c = conditions.get(); c; c = c->outer.get()) out[--i] = c;
  return out;
}

bool is_session_subcommand(std::string_view word) {
  return std::find(kSessionSubcommands.begin(), kSessionSubcommands.end(), word) != kSessionSubcommands.end();
}

namespace {

struct ListScan {
  bool all_plain = true;  // every segment a plain, unwrapped session command without substitutions
  bool exits = false;     // a segment, at any depth, has an early-exit word
};

ListScan scan_list(const std::vector<Segment>& segments, std::string_view exe_path,
                   const ScanContext& context, std::vector<SessionCommandUse>& out);

}  // namespace

void collect_session_commands(const ParsedLine& line, std::string_view exe_path, const ScanContext& context,
                              std::vector<SessionCommandUse>& out) {
  scan_list(line.segments, exe_path, context, out);
  for (const ParsedLine& capture : line.captures)
    collect_session_commands(capture, exe_path, ScanContext{context.conditions, false, true}, out);
}

// Linear in the list: what each segment needs to know about the segments
// before it (where its list and pipeline start, whether an early-exit word
// came before it in its list, how the advice names them) is carried along
// rather than found again from each segment.
bool scan_pipeline_for_session_commands(const std::vector<Segment>& segments, std::string_view exe_path,
                                        const ScanContext& context, std::vector<SessionCommandUse>& out) {
  return scan_list(segments, exe_path, context, out).all_plain;
}

namespace {

ListScan scan_list(const std::vector<Segment>& segments, std::string_view exe_path,
                   const ScanContext& context, std::vector<SessionCommandUse>& out) {
  ListScan scan;
  bool& all_plain = scan.all_plain;
  std::size_t list_start = 0;
  bool list_ok = true;
  bool list_exits = false;  // a segment of the list before this one has an early-exit word
  std::size_t pipe_start = 0;
  // The pipeline's `&&` or `||` condition, made once for all its segments
  // when the first of them needs it.
  std::optional<After> pipe_after;
  Conditions pipe_conditions;
  const std::span<const Segment> all(segments);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const ListOp op = s.operator_before;
    if (op != ListOp::Pipe && op != ListOp::And && op != ListOp::Or) {
      list_start = i;
      list_ok = all_plain;
      list_exits = false;
    }
    if (op != ListOp::Pipe || i == list_start) {
      pipe_start = i;
      pipe_after.reset();
      pipe_conditions = context.conditions;
      if (op == ListOp::And || op == ListOp::Or)
        pipe_after = op == ListOp::And ? After::Success : After::Failure;
    }
    const bool established = context.established && list_ok && !list_exits;
    // Made only for a segment that can use them (most are plain commands
    // that run no session command), and once: every use inside the segment
    // shares them.
    std::optional<Conditions> built;
    auto conditions = [&]() -> const Conditions& {
      if (!built) {
        if (pipe_after) {
          pipe_conditions =
              add_condition(context.conditions, *pipe_after,
                            describe_preceding(all.subspan(list_start, pipe_start - list_start)));
          pipe_after.reset();
        }
        built = pipe_start < i ? add_condition(pipe_conditions, After::Output,
                                               describe_preceding(all.subspan(pipe_start, i - pipe_start)))
                               : pipe_conditions;
      }
      return *built;
    };

    bool result = false;
    bool exits = false;
    if (s.kind() == Segment::Kind::Group) {
      const ListScan inner =
          scan_list(s.segments(), exe_path, ScanContext{conditions(), established, context.captured}, out);
      result = inner.all_plain;
      exits = inner.exits;
    } else {
      for (const CommandCapture& cap : s.captures())
        collect_session_commands(cap.line, exe_path,
                                 ScanContext{conditions(), established && !cap.after_group, true}, out);
      for (const auto& group : s.embedded_groups())
        scan_list(group, exe_path, ScanContext{conditions(), false, context.captured}, out);
      result = recognise_command(s, exe_path, conditions, established, context.captured, out);
      exits = has_early_exit_word(s.words());
    }
    all_plain = all_plain && result;
    list_exits = list_exits || exits;
    scan.exits = scan.exits || exits;
  }
  return scan;
}

}  // namespace

std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string blank_shell_punctuation(std::string_view text) { return normalise(text, false); }

std::string strip_quote_chars(std::string_view text) { return normalise(text, true); }

std::size_t count_session_command_mentions(std::string_view exe_path, std::string_view normalised) {
  return count_pairs(normalised, exe_path, is_session_subcommand);
}

bool has_korvel_invite_pair(std::string_view normalised, std::string_view exe_path) {
  return count_pairs(normalised, exe_path, [](std::string_view w) { return w == "invite"; }) > 0;
}

}  // namespace korvel::hooks
