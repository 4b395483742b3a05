/*
 * Builds the two skill documents from the embedded assets, each with one newline appended, for
 * installing and for the inspection's byte-for-byte comparison.
 */
#include "clients/skills.hpp"

#include "assets.hpp"

namespace korvel {

std::string claude_skill_text() { return std::string(assets::skill_claude_code) + "\n"; }

std::string render_codex_skill(std::string_view exe) {
  return replace_all(assets::skill_codex, "{{KORVEL_EXE}}", exe) + "\n";
}

std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  // Scans left to right and resumes after each inserted value, so value is never searched itself:
  // replace_all("a{{X}}b{{X}}", "{{X}}", "/k") gives "a/kb/k".
  for (std::size_t at; (at = text.find(placeholder)) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append(value);
    text.remove_prefix(at + placeholder.size());
  }
  return out.append(text);
}

}  // namespace korvel
