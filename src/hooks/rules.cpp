#include "hooks/rules.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "hooks/session_scan.hpp"
#include "hooks/shell_line.hpp"

namespace korvel::hooks {
namespace {

constexpr std::array<std::string_view, 3> kIdentityOptions{"--client", "--session-id", "--session-file"};
// Command groups whose subcommand is the next word.
constexpr std::array<std::string_view, 4> kGroups{"channel", "session", "mirror", "workspace"};
// Commands that stay inside the invoking session or only read. Everything
// else (invitations, workspace and channel changes, sign-in, install, …)
// reaches beyond the session, and a teammate's transcript could steer the
// assistant into it.
constexpr std::array<std::string_view, 9> kRunsWithoutAsking{
    "join", "leave", "sync", "status", "open", "channel list", "session list", "whoami", "help"};

constexpr std::string_view kNotEstablished =
    "after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established";

bool contains(std::span<const std::string_view> set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The identity option a word names: its index, and whether it carries its
// value after "=".
std::optional<std::pair<std::size_t, bool>> identity_option(std::string_view word) {
  for (std::size_t i = 0; i < kIdentityOptions.size(); ++i) {
    if (word == kIdentityOptions[i]) return std::pair{i, false};
    if (word.starts_with(kIdentityOptions[i]) && word.size() > kIdentityOptions[i].size() &&
        word[kIdentityOptions[i].size()] == '=')
      return std::pair{i, true};
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// How the advice names one use.
std::string use_name(const SessionCommandUse& use) {
  if (use.plain_text) return "`" + *use.plain_text + "`";
  return "`korvel " + use.subcommand +
         " …` with plain arguments only (no quotes, variables or substitutions)";
}

// A command longer than this that a condition names is quoted in full where
// the advice first names it and by its first kCommandStart characters after
// that: behind one long command, a line of many session commands would
// otherwise repeat it for each of them, and the advice would grow with the
// square of the line.
constexpr std::size_t kLongCommand = 64;
constexpr std::size_t kCommandStart = 32;

// The conditions of one use joined by " and ". `quoted` holds the long
// commands already quoted in full.
std::string join_conditions(const std::vector<Condition>& conditions,
                            std::unordered_set<const std::string*>& quoted) {
  std::string out;
  for (const Condition& c : conditions) {
    if (!out.empty()) out += " and ";
    const std::string& what = *c.what;
    const bool long_command = what.starts_with('`') && what.size() > kLongCommand + 2;
    if (!long_command || quoted.insert(&what).second)
      out += condition_text(c.after, what);
    else
      out += condition_text(c.after, what.substr(0, 1 + kCommandStart) + "…` (given in full above)");
  }
  return out;
}

std::string guidance(const std::vector<SessionCommandUse>& uses, std::size_t mentions) {
  bool simple = uses.size() >= mentions &&
                std::all_of(uses.begin(), uses.end(),
                            [](const SessionCommandUse& u) { return u.established && u.conditions.empty(); });
  std::vector<std::string> parts;
  if (simple) {
    for (const auto& u : uses) parts.push_back(use_name(u));
    if (parts.size() == 1) return "Run this as its own Bash call, with nothing added: " + parts.front() + ".";
    return "Run each of these as its own Bash call, in this order, with nothing added: " +
           join(parts, ", then ") + ".";
  }
  bool any_unestablished = false;
  std::unordered_set<const std::string*> quoted;
  for (const auto& u : uses) {
    std::string conditions = join_conditions(u.conditions, quoted);
    any_unestablished = any_unestablished || !u.established;
    if (u.established)
      parts.push_back(use_name(u) + (conditions.empty() ? " ran unconditionally" : " ran " + conditions));
    else if (!conditions.empty())
      parts.push_back(use_name(u) + " ran " + conditions + ", and " + std::string(kNotEstablished));
    else
      parts.push_back(use_name(u) + " came " + std::string(kNotEstablished));
  }
  std::string text =
      "This line made the command depend on other shell logic, so run one at a time, each as its own Bash call with nothing added, and decide the next from the result instead of running them as a list: " +
      join(parts, "; ") + ".";
  if (any_unestablished)
    text += " Where that is not established, run the command only if the logic of your line calls for it.";
  if (mentions > uses.size())
    text +=
        " The line also names a session command where this hook does not read one (behind a keyword such as `if`, behind an assignment or `env`, or as text): if your line meant to run that one, it needs its own plain Bash call as well.";
  return text;
}

}  // namespace

std::string_view refusal_reason(Refusal refusal) {
  switch (refusal) {
    case Refusal::DoorwayIdentity:
      return "Korvel: this client did not provide a usable session identity (session_id + readable transcript_path) to the hook, so Korvel cannot bind this doorway call to the invoking session. Korvel never guesses a session.";
    case Refusal::InviteQuoting:
      return "Korvel: an in-session `korvel invite …` must be rewritten by the Korvel hook to carry the invoking session's identity, but this command uses shell quoting, escaping, redirection, or chaining that the hook will not rewrite. Run a plain `korvel invite <email>` (no quotes, escapes, redirects, or pipes) in this session, or run the invite in a plain terminal.";
    case Refusal::InviteWrapper:
      return "Korvel: an in-session `korvel invite …` must be rewritten by the Korvel hook to carry the invoking session's identity, but here `korvel` runs under a wrapper (env/command/sudo/`VAR=… korvel`) rather than as the first command, so the hook cannot bind the invoking session. Run a plain `korvel invite <email>` with `korvel` as the first command (no wrapper) in this session, or run the invite in a plain terminal.";
    case Refusal::HandFlags:
      return "Korvel: --client/--session-id/--session-file are injected by the Korvel hook and must not be supplied by hand inside a session. Re-run the command without identity flags.";
    case Refusal::InviteIdentity:
      return "Korvel: this session did not provide a usable identity to the hook, so an in-session email invitation cannot be made transcript-safe. Run `korvel invite <email>` in a plain terminal instead.";
    case Refusal::SessionIdentity:
      return "Korvel: this client did not provide a usable session identity (session_id + readable transcript_path) to the hook, so session-scoped korvel commands cannot run in this session.";
    case Refusal::InviteLink:
      return "Korvel: `korvel invite --link` prints a single-use invitation URL, which is a credential; it is terminal-only and blocked inside a session (it would land in this session's synced transcript). Use `korvel invite <email>` to email the invitation, or run `korvel invite --link` in a plain terminal.";
  }
  return {};
}

std::optional<IdentityFlags> find_identity_flags(std::span<const std::string_view> words) {
  IdentityFlags flags;
  bool seen = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto option = identity_option(words[i]);
    if (!option) continue;
    seen = true;
    std::optional<std::string> value;
    if (option->second) {
      value = std::string(words[i].substr(kIdentityOptions[option->first].size() + 1));
    } else if (i + 1 < words.size()) {
      value = std::string(words[++i]);
    }
    std::optional<std::string>* field[] = {&flags.client, &flags.session_id, &flags.session_file};
    *field[option->first] = std::move(value);
  }
  if (!seen) return std::nullopt;
  return flags;
}

std::vector<std::string_view> without_identity_flags(std::span<const std::string_view> words) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto option = identity_option(words[i]);
    if (!option) {
      out.push_back(words[i]);
    } else if (!option->second) {
      ++i;  // its value
    }
  }
  return out;
}

bool identity_flags_match(const IdentityFlags& flags, std::string_view client, const HookIdentity& identity) {
  return flags.client && flags.session_id && flags.session_file && *flags.client == client &&
         *flags.session_id == identity.session_id && *flags.session_file == identity.transcript_path;
}

std::optional<std::string_view> first_subcommand_word(std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (w.empty() || w.front() != '-') return w;
  return std::nullopt;
}

bool is_invite_link(std::optional<std::string_view> subcommand, std::span<const std::string_view> words) {
  if (subcommand != "invite") return false;
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view w) { return w == "--link" || w.starts_with("--link="); });
}

bool runs_without_asking(std::span<const std::string_view> words) {
  auto at =
      std::find_if(words.begin(), words.end(), [](std::string_view w) { return w.empty() || w[0] != '-'; });
  if (at == words.end()) return false;
  std::string command(*at);
  if (contains(kGroups, command) && std::next(at) != words.end()) (command += ' ') += *std::next(at);
  return contains(kRunsWithoutAsking, command);
}

std::string shell_quote(std::string_view text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && is_word_plain_char(static_cast<char32_t>(c));
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string identity_prefix(std::string_view program, std::string_view client, const HookIdentity& identity) {
  return std::string(program) + " --client " + std::string(client) + " --session-id " + identity.session_id +
         " --session-file " + shell_quote(identity.transcript_path);
}

bool is_plain_line(std::string_view command) { return is_plain_tail(command); }

bool mentions_korvel_invite(std::string_view command, std::string_view exe_path) {
  if (!may_name_program(command, exe_path)) return false;  // spares normalising a long line
  return has_korvel_invite_pair(blank_shell_punctuation(command), exe_path) ||
         has_korvel_invite_pair(strip_quote_chars(command), exe_path);
}

std::optional<Json> deny_compound_session_line(std::string_view command, std::string_view exe_path,
                                               const Json& event) {
  LineReading reading = parse_shell_line(command);
  if (!reading.tree) return std::nullopt;
  std::vector<SessionCommandUse> uses;
  collect_session_commands(*reading.tree, exe_path, ScanContext{}, uses);
  if (!reading.evaluable) {
    for (auto& u : uses) {
      u.conditions.clear();
      u.established = false;
    }
  }
  if (uses.empty()) return std::nullopt;
  if (!read_hook_identity(event)) return deny_pre_tool_use(refusal_reason(Refusal::SessionIdentity));

  std::size_t mentions = 0;
  if (may_name_program(command, exe_path))
    mentions = std::max(count_session_command_mentions(exe_path, blank_shell_punctuation(command)),
                        count_session_command_mentions(exe_path, strip_quote_chars(command)));
  bool captured =
      std::any_of(uses.begin(), uses.end(), [](const SessionCommandUse& u) { return u.captured; });
  std::string reason =
      "Korvel: this command was not run. A session command works only as one plain `korvel …` Bash call: the Korvel hook attaches this session's identity to exactly that, and to nothing wrapped in other shell syntax (a redirect, a pipe, `;`, `&&`, quotes, `cd`). " +
      guidance(uses, mentions) +
      (captured
           ? " The line captured the command's output in a `$(…)`: run it on its own and read the output as it comes back."
           : "") +
      " Its output and exit status come back to you as they are, so no `2>&1`, pipe or `echo $?` is needed.";
  return deny_pre_tool_use(reason);
}

}  // namespace korvel::hooks
