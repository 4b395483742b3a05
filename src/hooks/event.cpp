/*
 * Reads one hook event from standard input, up to a fixed cap, as JSON and pairs it with this
 * executable's path. It also pulls the command and a validated session identity out of the event.
 * It builds the PreToolUse deny answer and the PermissionRequest answer, and prints one reply
 * line. `run_hook` joins these steps in order: read, answer, print. Any failure along the way ends
 * in silence rather than an error.
 */
#include "hooks/event.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "hooks/shell_line.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace korvel::hooks {
namespace {

// An event is a few kilobytes; a client never sends this much, and a hook
// must not be made to hold an unbounded input.
constexpr std::size_t kEventLimit = 16u << 20;
// Together with `session_id_char`, this limits an id to 1 to 128 bytes of letters, digits, `.`,
// `-` and `_`.
constexpr std::size_t kMaxSessionIdBytes = 128;

bool session_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Retries on EINTR and gives none for any other read error. The size is checked before appending,
// so input of exactly `kEventLimit` bytes (16 << 20 = 16777216) is accepted, and one byte more
// yields none.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kEventLimit) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// An unknown or non-UTF-8 path becomes empty, which callers treat as unknown. Authorize then gives
// no answer, rewrite keeps the typed first word, and sync does nothing.
std::string executable_text() {
  auto exe = current_executable_path();
  if (!exe) return {};
  std::string text = exe->string();
  return utf8::valid(text) ? text : std::string();
}

// One answer line on standard output; write errors are ignored, and after
// the first the rest is not tried.
void print_hook_answer(const Json& answer) {
  bool failed = false;
  // Once a write fails, the `||` short-circuits and no later piece is written.
  auto out = [&](std::string_view piece) { failed = failed || write_all(STDOUT_FILENO, piece) != 0; };
  json::write_compact(answer, out);
  out("\n");
}

}  // namespace

std::optional<HookEvent> read_hook_event(int fd) {
  auto text = read_all(fd);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return HookEvent{std::move(*value), executable_text()};
}

const std::string* tool_command(const Json& event) {
  const Json* input = event.is_object() ? json::find(event, "tool_input") : nullptr;
  const Json* command = input && input->is_object() ? json::find(*input, "command") : nullptr;
  return command && command->is_string() ? &command->get_ref<const std::string&>() : nullptr;
}

std::optional<HookIdentity> read_hook_identity(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const Json* id = json::find(event, "session_id");
  if (!id || !id->is_string()) return std::nullopt;
  const auto& session_id = id->get_ref<const std::string&>();
  // An empty id, or one longer than 128 bytes, means no identity, as does a single character
  // outside the allowed set.
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) return std::nullopt;
  for (char c : session_id)
    if (!session_id_char(c)) return std::nullopt;
  const Json* path = json::find(event, "transcript_path");
  if (!path || !path->is_string()) return std::nullopt;
  const auto& transcript = path->get_ref<const std::string&>();
  // The transcript has to open as a regular file, so an event naming a missing path or a directory
  // yields no identity.
  if (transcript.empty() || !opens_as_regular_file(transcript)) return std::nullopt;
  return HookIdentity{session_id, transcript};
}

Json deny_pre_tool_use(std::string reason) {
  Json inner = {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}};
  inner["permissionDecisionReason"] = std::move(reason);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

Json permission_request_answer(std::string_view behavior, const std::optional<std::string>& message) {
  Json decision = {{"behavior", behavior}};
  if (message) decision["message"] = *message;
  Json out = Json::object();
  out["hookSpecificOutput"] = {{"decision", std::move(decision)}, {"hookEventName", "PermissionRequest"}};
  return out;
}

bool is_plain_tail(std::string_view text) {
  // Empty or all-space text is not plain.
  if (text.find_first_not_of(' ') == std::string_view::npos) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || !is_line_safe_char(static_cast<char32_t>(c))) return false;
  return true;
}

std::string with_trailing_space(std::string_view text) { return std::string(text) + " "; }

void run_hook(const std::function<std::optional<Json>(const HookEvent&)>& answer) {
  // With SIGPIPE ignored, a closed reader makes the write return an error instead of ending the
  // process, which `print_hook_answer` then ignores.
  std::signal(SIGPIPE, SIG_IGN);
  // A long line's tree is built in large blocks and let go of as it is
  // handed over; they go back to the system rather than stay with the heap.
  return_large_blocks_to_system();
  auto event = read_hook_event(STDIN_FILENO);
  if (!event) return;
  // An absent reply prints nothing at all, not even a newline.
  if (std::optional<Json> reply = answer(*event)) print_hook_answer(*reply);
}

}  // namespace korvel::hooks
