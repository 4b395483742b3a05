// The clients' own files that korvel writes itself into, and the reading
// side of them: where each lives, reading a settings document or a text,
// and the small tests the installer, the inspection and the uninstall share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

namespace fs = std::filesystem;

// First bytes of the legacy Codex rules file korvel once wrote.
inline constexpr std::string_view kLegacyRulesHeader =
    "# Managed by Korvel. Re-run `korvel install codex` to update.";
// First line of the package-managed Codex requirements file.
inline constexpr std::string_view kManagedHeader =
    "# Managed by the Korvel macOS package. Reinstall Korvel to update.";

fs::path claude_settings_path(const fs::path& home);  // ~/.claude/settings.json
fs::path claude_json_path(const fs::path& home);      // ~/.claude.json
fs::path claude_skill_path(const fs::path& home);     // ~/.claude/skills/korvel/SKILL.md
fs::path codex_hooks_path(const fs::path& home);      // ~/.codex/hooks.json
fs::path codex_config_path(const fs::path& home);     // ~/.codex/config.toml
fs::path codex_skill_path(const fs::path& home);      // ~/.agents/skills/korvel/SKILL.md
fs::path codex_rules_path(const fs::path& home);      // ~/.codex/rules/korvel.rules
// /etc/codex/requirements.toml under the system root.
fs::path managed_requirements_path();

// How a client file that is a symbolic link is read and written. Root never
// writes where a link points: the user could have planted it.
enum class ClientLink {
  None,     // not a link
  Follow,   // read and written through: not root, and the link and its target are the user's
  Replace,  // read through, then replaced by a regular file
  Refuse,   // root, and the target belongs to another owner than the link
};
ClientLink client_link(const fs::path& path);
// Usage naming path: a link that client_link refuses.
CommandError refused_link(const fs::path& path);

// A client file is read whole; one larger than this is not one korvel edits.
inline constexpr std::uint64_t kClientFileCapBytes = std::uint64_t{256} << 20;

// The file's bytes, nullopt when it does not exist; any other failure as the
// read error. Run as root, a symbolic link to a file of another owner than
// the link's is refused: root reads only what the link's owner could.
Result<std::optional<std::string>> read_client_file(const fs::path& path);

// The JSON value of a settings text read from path; Usage naming path when
// the text is not JSON or holds what korvel cannot keep exactly.
Result<Json> parse_settings_document(const fs::path& path, std::string_view text);

// The settings document at path: an empty object when the file is missing;
// Usage naming the file when it is not JSON, not an object, or holds what
// korvel cannot keep exactly; the read error otherwise.
Result<Json> load_json_object(const fs::path& path);

// The file's permission bits (links followed), or fallback when it has none.
mode_t existing_file_mode(const fs::path& path, mode_t fallback);

// Whether the file's text begins with header: false for a missing file,
// the read error for any other failure (invalid UTF-8 included).
Result<bool> file_starts_with(const fs::path& path, std::string_view header);

// The canonical form of path (links and relative parts resolved) as text,
// invalid UTF-8 replaced; path itself when it cannot be resolved.
std::string canonical_exe_path(const fs::path& path);

// The running executable's canonical path, or Other "{what}: {error}".
Result<fs::path> own_executable_path(std::string_view what);
// The same as text, invalid UTF-8 replaced.
Result<std::string> own_executable(std::string_view what);

}  // namespace korvel
