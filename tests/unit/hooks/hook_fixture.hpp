// Events as the clients send them, with a transcript that really exists.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include "hooks/event.hpp"
#include "support/temp_home.hpp"

namespace korvel::hooks::testing {

// Owns a temporary directory holding a one-line transcript whose name contains a space, so any
// rewritten command must shell-quote that path.
class HookFixture {
 public:
  // dir_ is declared before transcript_, so it is constructed first and its path exists when
  // transcript_ is built from it.
  HookFixture() : dir_(false), transcript_((dir_.path() / "my t.jsonl").string()) {
    std::ofstream(transcript_) << "{}\n";
  }

  const std::string& transcript() const { return transcript_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A Bash PreToolUse event; without identity its transcript is missing.
  Json bash(std::string_view command, bool identity = true,
            std::string_view event_name = "PreToolUse") const {
    Json e = base(identity, event_name);
    e["tool_name"] = "Bash";
    e["tool_input"] = {{"command", command}, {"description", "…"}};
    return e;
  }

  Json tool(std::string_view name, Json input, bool identity = true) const {
    Json e = base(identity, "PreToolUse");
    e["tool_name"] = name;
    e["tool_input"] = std::move(input);
    return e;
  }

 private:
  // Every event carries session id s1; without identity the transcript path gains a .missing
  // suffix, naming a file that is never created, so identity reading fails.
  Json base(bool identity, std::string_view event_name) const {
    return {{"hook_event_name", event_name},
            {"session_id", "s1"},
            {"transcript_path", identity ? transcript_ : transcript_ + ".missing"}};
  }

  korvel::testing::TempDir dir_;
  std::string transcript_;
};

// The answer in short: "" for none, else "<decision>: <command or reason>".
inline std::string summary(const std::optional<Json>& answer) {
  if (!answer) return "";
  const Json& h = answer->at("hookSpecificOutput");
  // A decision object marks a PermissionRequest answer, summarised as its behavior plus any
  // message, e.g. "deny: no".
  if (h.contains("decision")) {
    const Json& d = h.at("decision");
    return d.at("behavior").get<std::string>() +
           (d.contains("message") ? ": " + d.at("message").get<std::string>() : "");
  }
  // Otherwise this is a PreToolUse answer: a deny shows its reason, and allow or ask shows the
  // rewritten command taken from updatedInput.
  std::string decision = h.at("permissionDecision").get<std::string>();
  if (decision == "deny") return "deny: " + h.at("permissionDecisionReason").get<std::string>();
  return decision + ": " + h.at("updatedInput").at("command").get<std::string>();
}

}  // namespace korvel::hooks::testing
