// What the hook commands share: the event a client sends on standard
// input, the invoking session's identity in it, and the answers they print.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel::hooks {

// One hook event and the running program's canonical executable path.
struct HookEvent {
  Json event;
  std::string exe_path;  // UTF-8; empty when it cannot be told
};

// The invoking session as the event names it.
struct HookIdentity {
  std::string session_id;       // 1-128 of [A-Za-z0-9._-]
  std::string transcript_path;  // as the event wrote it; opened as a regular file when read
};

// Reads all of `fd` as one strict JSON value (valid UTF-8, no duplicate
// key); none when it cannot be read, is larger than 16 MiB or is not JSON.
std::optional<HookEvent> read_hook_event(int fd);

// The event's `tool_input.command` when it is a string, else null.
const std::string* tool_command(const Json& event);

// The event's identity, or none when the session id is malformed or the
// transcript does not open (without blocking) as a regular file.
std::optional<HookIdentity> read_hook_identity(const Json& event);

// The PreToolUse answer with permissionDecision "deny" and the reason,
// which it takes over: a reason may be large.
Json deny_pre_tool_use(std::string reason);
// The PermissionRequest answer; `message` only when given.
Json permission_request_answer(std::string_view behavior, const std::optional<std::string>& message);

// True when the text is non-empty after trimming and only of [A-Za-z0-9 %+-./:=@_].
bool is_plain_tail(std::string_view text);
// The text with one space appended.
std::string with_trailing_space(std::string_view text);

// Reads the event from standard input and prints `answer`'s reply, if
// any, as one compact line, written out in pieces rather than held whole
// as text. Prints nothing else and never fails, also when standard output
// is closed or a broken pipe.
void run_hook(const std::function<std::optional<Json>(const HookEvent&)>& answer);

}  // namespace korvel::hooks
