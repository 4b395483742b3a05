// The skill documents korvel installs for the two clients, carried in the
// program; the inspection compares installed files with them byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Claude Code's ~/.claude/skills/korvel/SKILL.md.
std::string claude_skill_text();

// Codex's ~/.agents/skills/korvel/SKILL.md: the template with every
// {{KORVEL_EXE}} replaced by exe as is (the document shows the assistant the
// command to type).
std::string render_codex_skill(std::string_view exe);

// text with every occurrence of placeholder replaced by value.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace korvel
