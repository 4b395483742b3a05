// What `korvel install` would do for one client, worked out from the
// client's files as they are, before anything is written: the directory to
// create, the files to write whole and the files to remove.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

// One file to replace whole.
struct PlannedWrite {
  std::filesystem::path path;
  std::string contents;
  mode_t mode = 0644;
  // What a dry run shows of it: korvel's own entries only, so that other
  // servers' keys and tokens never reach a terminal or a transcript.
  std::string shown;
  bool others = false;  // the file also holds entries that are not korvel's
};

struct InstallPlan {
  std::filesystem::path directory;  // the mirror
  std::vector<PlannedWrite> writes;
  std::vector<std::filesystem::path> removals;
  std::string_view summary;  // the setup text printed at the end
};

// Where and for which executable a plan is made.
struct InstallTarget {
  std::filesystem::path home;
  std::filesystem::path state_home;
  std::string exe;  // canonical path of the program the integrations call
};

// Writes settings.json, .claude.json and the skill.
Result<InstallPlan> plan_claude_code(const InstallTarget& target);

// Writes hooks.json (with managed_hook: only korvel's old hooks cleared, and
// only when the file exists), config.toml when its text changes, and the
// skill; removes the legacy rules file.
enum class CodexHooks { User, Managed };
Result<InstallPlan> plan_codex(const InstallTarget& target, CodexHooks hooks);

}  // namespace korvel
