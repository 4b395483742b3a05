// The hooks' reading of an assistant's Bash line: the parse itself, then
// the PreToolUse answers of both clients and Codex's PermissionRequest
// answer for an event that carries the line.
#include <fstream>

#include "fuzz_input.hpp"
#include "hooks/cmd_hook_authorize.hpp"
#include "hooks/cmd_hook_rewrite.hpp"
#include "hooks/shell_line.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  std::string_view line = fuzz::as_text(data, size);
  (void)hooks::parse_shell_line(line);

  static const std::string transcript = [] {
    std::string path = (fuzz::scratch_home() / "t.jsonl").string();
    std::ofstream(path) << "{}\n";
    return path;
  }();
  if (!utf8::valid(line)) return 0;  // an event is JSON, so its line is UTF-8
  Json event = {{"hook_event_name", "PreToolUse"},
                {"session_id", "s1"},
                {"transcript_path", transcript},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", line}}}};
  hooks::HookEvent hook{event, "/usr/local/bin/korvel"};
  (void)hooks::hook_rewrite_answer(hook, "claude-code");
  (void)hooks::hook_rewrite_answer(hook, "codex");
  hook.event["hook_event_name"] = "PermissionRequest";
  (void)hooks::hook_authorize_answer(hook, "codex");
  return 0;
}
