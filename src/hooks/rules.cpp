/*
 * Implements the binding rules that PreToolUse hooks apply to `korvel …` words and lines: the text
 * of each refusal, identity options typed by hand, which subcommands may run unasked, shell
 * quoting for the injected identity, and the denial of compound lines. identity_option is the one
 * test of what an identity option looks like, so find_identity_flags and without_identity_flags
 * always agree on which words they treat as options. deny_compound_session_line parses the line,
 * collects its session commands through session_scan, and only then reads the identity and sizes
 * the advice.
 */
#include "hooks/rules.hpp"

#include <algorithm>
#include <array>

#include "hooks/advice.hpp"
#include "hooks/session_scan.hpp"
#include "hooks/shell_line.hpp"

namespace korvel::hooks {
namespace {

// What an answer may take beyond 16 bytes for each byte of the line.
constexpr std::size_t kAnswerSlack = 64 * 1024;

// The order is load-bearing: index 0, 1 and 2 select client, session_id and session_file in the
// field array of find_identity_flags.
constexpr std::array<std::string_view, 3> kIdentityOptions{"--client", "--session-id", "--session-file"};
// Command groups whose subcommand is the next word.
constexpr std::array<std::string_view, 4> kGroups{"channel", "session", "mirror", "workspace"};
// Commands that stay inside the invoking session or only read. Everything
// else (invitations, workspace and channel changes, sign-in, install, …)
// reaches beyond the session, and a teammate's transcript could steer the
// assistant into it.
constexpr std::array<std::string_view, 9> kRunsWithoutAsking{
    "join", "leave", "sync", "status", "open", "channel list", "session list", "whoami", "help"};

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
  // Reached only for a value outside the listed enumerators, which gets an empty reason.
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
      // "--session-id=" yields an empty string, not an absent value.
      value = std::string(words[i].substr(kIdentityOptions[option->first].size() + 1));
    } else if (i + 1 < words.size()) {
      value = std::string(words[++i]);
    }
    // A later option overwrites an earlier one, even with an absent value, so a trailing bare
    // "--client" erases an earlier "--client=x".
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
      // For a bare option as the last word this steps past the end and ends the loop.
      ++i;  // its value
    }
  }
  return out;
}

bool identity_flags_match(const IdentityFlags& flags, std::string_view client, const HookIdentity& identity) {
  // Any absent field fails, so a bare option never matches.
  return flags.client && flags.session_id && flags.session_file && *flags.client == client &&
         *flags.session_id == identity.session_id && *flags.session_file == identity.transcript_path;
}

std::optional<std::string_view> first_subcommand_word(std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (w.empty() || w.front() != '-') return w;
  return std::nullopt;
}

bool is_invite_link(std::optional<std::string_view> subcommand, std::span<const std::string_view> words) {
  // An absent subcommand compares unequal to "invite".
  if (subcommand != "invite") return false;
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view w) { return w == "--link" || w.starts_with("--link="); });
}

bool runs_without_asking(std::span<const std::string_view> words) {
  // The first empty or non-dash word names the command; for a group, the following word is joined
  // to it. {"--v", "channel", "list"} gives "channel list", which is listed, while {"session",
  // "join"} gives "session join", which is not, and a lone "channel" is not either.
  auto at =
      std::find_if(words.begin(), words.end(), [](std::string_view w) { return w.empty() || w[0] != '-'; });
  if (at == words.end()) return false;
  std::string command(*at);
  if (contains(kGroups, command) && std::next(at) != words.end()) (command += ' ') += *std::next(at);
  return contains(kRunsWithoutAsking, command);
}

std::string shell_quote(std::string_view text) {
  // Empty text and any byte of 0x80 or above force quoting, so "" becomes '' and "it's" becomes
  // 'it'\''s'.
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
  // The two normalisations catch different spellings: blanking turns `korvel "invite"` into
  // separate words, and stripping joins `k'orvel' invite` into korvel invite.
  return has_korvel_invite_pair(blank_shell_punctuation(command), exe_path) ||
         has_korvel_invite_pair(strip_quote_chars(command), exe_path);
}

std::optional<Json> deny_compound_session_line(std::string_view command, std::string_view exe_path,
                                               const Json& event) {
  std::vector<SessionCommandUse> uses;
  bool evaluable = true;
  {
    // The tree goes before the reason is written: on a long line both are large.
    LineReading reading = parse_shell_line(command);
    // A line that does not parse gets no denial from this rule.
    if (!reading.tree) return std::nullopt;
    collect_session_commands(*reading.tree, exe_path, ScanContext{}, uses);
    evaluable = reading.evaluable;
  }
  // When the line cannot be evaluated, each use loses its conditions and is marked not
  // established, so the advice does not claim when it would run.
  if (!evaluable) {
    for (auto& u : uses) {
      u.conditions.reset();
      u.established = false;
    }
  }
  // A line with no session commands gets no denial, and the identity is read only after a use is
  // found.
  if (uses.empty()) return std::nullopt;
  if (!read_hook_identity(event))
    return deny_pre_tool_use(std::string(refusal_reason(Refusal::SessionIdentity)));

  // When the raw text cannot name the program word, both counts are 0, so neither normalisation is
  // made; otherwise the larger count is used.
  std::size_t mentions = 0;
  if (may_name_program(command, exe_path))
    mentions = std::max(count_session_command_mentions(exe_path, blank_shell_punctuation(command)),
                        count_session_command_mentions(exe_path, strip_quote_chars(command)));
  // The answer, printed as one JSON line, stays within 16 times the line
  // plus 64 KiB. Its reason needs no escaping: it quotes only plain words.
  const std::size_t framing = json::dump_compact(deny_pre_tool_use({})).size() + 1;
  const std::size_t bound = 16 * command.size() + kAnswerSlack;
  // The reason gets what the bound leaves after framing, floored at 0; a 100-byte line gives a
  // bound of 1600 + 65536 = 67136 bytes, less the framing.
  return deny_pre_tool_use(compound_line_reason(uses, mentions, bound - std::min(bound, framing)));
}

}  // namespace korvel::hooks
