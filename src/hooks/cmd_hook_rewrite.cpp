/*
 * Answers PreToolUse events so that session commands run under the invoking session's identity.
 * Calls to tools named with the `mcp__korvel__` prefix get `client` and `session_id` written into
 * their input and are allowed. A plain command line that starts with `korvel` or with this
 * executable's path has the identity prefix put in place of its first word, and is then allowed or
 * put to the person. Every other line, and a plain line that starts with some other program, is
 * refused when it mentions the invite command, and otherwise goes to `deny_compound_session_line`.
 */
#include "hooks/cmd_hook_rewrite.hpp"

#include <span>

#include "hooks/rules.hpp"
#include "hooks/session_scan.hpp"

namespace korvel {
namespace hooks {
namespace {

constexpr std::string_view kToolPrefix = "mcp__korvel__";
constexpr std::string_view kAskReason =
    "Korvel: this command reaches beyond this session, so it runs only with your approval.";

Json deny(Refusal refusal) { return deny_pre_tool_use(std::string(refusal_reason(refusal))); }

// "allow" skips the client's prompt; "ask" shows the person the rewritten
// command, identity included.
Json pass(std::string_view decision, Json updated_input) {
  Json inner = {{"hookEventName", "PreToolUse"}, {"permissionDecision", decision}};
  if (decision == "ask") inner["permissionDecisionReason"] = kAskReason;
  inner["updatedInput"] = std::move(updated_input);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

// Written over any `client` or `session_id` the caller supplied, so a tool call cannot name
// another session. A `tool_input` that is not an object is replaced by an empty object.
std::optional<Json> answer_tool_call(const Json& event, std::string_view client) {
  auto identity = read_hook_identity(event);
  if (!identity) return deny(Refusal::DoorwayIdentity);
  const Json* given = json::find(event, "tool_input");
  Json input = given && given->is_object() ? *given : Json::object();
  input["client"] = client;
  input["session_id"] = identity->session_id;
  return pass("allow", std::move(input));
}

std::optional<Json> answer_plain_line(const Json& event, std::string_view exe, std::string_view client,
                                      const std::string& command) {
  const std::vector<std::string_view> words = split_at_spaces(command);
  // A plain line that starts with another program can still run a session command through it, so
  // it is judged as a whole rather than passed on.
  if (words.front() != "korvel" && (exe.empty() || words.front() != exe)) {
    if (mentions_korvel_invite(command, exe)) return deny(Refusal::InviteWrapper);
    return deny_compound_session_line(command, exe, event);
  }
  const std::span<const std::string_view> rest(words.begin() + 1, words.end());
  // Before the typed-identity shortcut, so that typing the hook's own values
  // cannot carry an invitation link into the transcript.
  if (is_invite_link(first_subcommand_word(without_identity_flags(rest)), rest))
    return deny(Refusal::InviteLink);
  auto identity = read_hook_identity(event);
  // Identity flags typed by hand pass unchanged, with no answer, only when they equal the hook's
  // own identity. Otherwise they are refused, including when the event has no identity.
  if (auto flags = find_identity_flags(rest)) {
    if (identity && identity_flags_match(*flags, client, *identity)) return std::nullopt;
    return deny(Refusal::HandFlags);
  }
  const auto subcommand = first_subcommand_word(rest);
  // Without an identity, session subcommands and `invite` are refused and anything else runs as
  // typed.
  if (!identity) {
    if (subcommand && is_session_subcommand(*subcommand)) return deny(Refusal::SessionIdentity);
    if (subcommand == "invite") return deny(Refusal::InviteIdentity);
    return std::nullopt;
  }
  if (!subcommand) return std::nullopt;  // bare `korvel` or `korvel --help`

  // When the executable path is unknown, the typed first word is kept. Otherwise the quoted path
  // replaces it, so the line runs this binary. For example, `korvel status` becomes the prefix
  // followed by ` status`.
  std::string rewritten =
      identity_prefix(exe.empty() ? std::string(words.front()) : shell_quote(exe), client, *identity);
  for (std::string_view w : rest) (rewritten += ' ') += w;
  // Dereferenced without a check, because `tool_command` has already found a string command inside
  // an object `tool_input`. Copying it keeps the caller's other input fields.
  Json input = *json::find(event, "tool_input");
  input["command"] = std::move(rewritten);
  return pass(runs_without_asking(rest) ? "allow" : "ask", std::move(input));
}

}  // namespace

std::optional<Json> hook_rewrite_answer(const HookEvent& event, std::string_view client) {
  const Json& ev = event.event;
  if (!ev.is_object()) return std::nullopt;
  // Checked before any command is read, because a tool call's input need not hold a command.
  const Json* tool = json::find(ev, "tool_name");
  if (tool && tool->is_string() && tool->get_ref<const std::string&>().starts_with(kToolPrefix))
    return answer_tool_call(ev, client);
  const std::string* command = tool_command(ev);
  if (!command) return std::nullopt;
  if (is_plain_line(*command)) return answer_plain_line(ev, event.exe_path, client, *command);
  if (mentions_korvel_invite(*command, event.exe_path)) return deny(Refusal::InviteQuoting);
  return deny_compound_session_line(*command, event.exe_path, ev);
}

}  // namespace hooks

Status cmd_hook_rewrite(const cmd::HookRewrite& command) {
  hooks::run_hook(
      [&](const hooks::HookEvent& event) { return hooks::hook_rewrite_answer(event, command.target); });
  return {};
}

}  // namespace korvel
