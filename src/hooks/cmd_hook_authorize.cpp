/*
 * Answers a client's PermissionRequest only when it is a `Bash` request from client `codex` and
 * its command runs this very executable, given by its shell-quoted path. Every other event gets no
 * answer, which leaves the decision to the client. An event whose identity cannot be read is
 * denied. A command made of exactly this session's identity prefix plus a plain tail is allowed
 * when `runs_without_asking` accepts the tail's words, and otherwise left to the person. Any other
 * command that starts with this program is denied as a mismatch.
 */
#include "hooks/cmd_hook_authorize.hpp"

#include "hooks/rules.hpp"
#include "hooks/session_scan.hpp"

namespace korvel {
namespace hooks {
namespace {

constexpr std::string_view kUnverified =
    "Korvel could not verify this PermissionRequest against the exact Codex hook session.";
constexpr std::string_view kMismatch =
    "Korvel denied an escalation whose command did not exactly match the current PreToolUse-injected Codex identity.";

// False when the key is missing or holds a non-string, so a number or null never matches `value`.
bool has_string(const Json& event, std::string_view key, std::string_view value) {
  const Json* v = json::find(event, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

}  // namespace

std::optional<Json> hook_authorize_answer(const HookEvent& event, std::string_view client) {
  const Json& ev = event.event;
  if (client != "codex" || !ev.is_object() || !has_string(ev, "hook_event_name", "PermissionRequest") ||
      !has_string(ev, "tool_name", "Bash") || event.exe_path.empty())
    return std::nullopt;
  const std::string* command = tool_command(ev);
  if (!command) return std::nullopt;
  const std::string program = shell_quote(event.exe_path);
  // The quoted program must stand alone or be followed by a space, so a command whose first word
  // merely begins with the quoted path is not taken for this program.
  if (*command != program && !command->starts_with(with_trailing_space(program))) return std::nullopt;

  auto identity = read_hook_identity(ev);
  if (!identity) return permission_request_answer("deny", std::string(kUnverified));
  // Built the same way hook-rewrite builds the line it writes, so only a command that begins with
  // exactly this session's prefix can be approved here.
  const std::string prefix = identity_prefix(program, client, *identity);
  // The bare prefix, or a plain command that reaches beyond the session: the
  // person decides.
  if (*command == prefix) return std::nullopt;
  const std::string head = with_trailing_space(prefix);
  if (command->starts_with(head)) {
    const std::string_view tail = std::string_view(*command).substr(head.size());
    // A tail of only spaces, or one holding a byte outside the plain set, falls through to the
    // mismatch denial.
    if (is_plain_tail(tail)) {
      if (runs_without_asking(split_at_spaces(tail))) return permission_request_answer("allow", std::nullopt);
      return std::nullopt;
    }
  }
  // Reached by a line that runs this program but carries other identity values, or a tail with
  // characters outside the plain set.
  return permission_request_answer("deny", std::string(kMismatch));
}

}  // namespace hooks

Status cmd_hook_authorize(const cmd::HookAuthorize& command) {
  hooks::run_hook(
      [&](const hooks::HookEvent& event) { return hooks::hook_authorize_answer(event, command.target); });
  return {};
}

}  // namespace korvel
