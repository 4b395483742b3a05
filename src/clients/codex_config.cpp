/*
 * Edits korvel's "[mcp_servers.korvel]" table in Codex's config.toml as plain lines, and checks
 * each edit with toml++. update_codex_mcp_table and remove_codex_mcp_table build the new text from
 * split_lines output. check_codex_config_edit and check_codex_config_removal then parse the old
 * and the new text, strip mcp_servers.korvel from both with take_out_korvel, and require what
 * remains to compare equal. Each text edit has its own check, and both take the old and the new
 * text.
 */
#include "clients/codex_config.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <vector>

#include "util/json.hpp"

namespace korvel {
namespace {

// The header is matched exactly after trimming, so another spelling of the same table is not found
// by the line scan and is left to the TOML checks.
constexpr std::string_view kHeader = "[mcp_servers.korvel]";
constexpr std::string_view kArgsLine = R"(args = ["mcp", "--label", "codex"])";
constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim_left(std::string_view s) {
  auto start = s.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}
std::string_view trim_right(std::string_view s) {
  auto end = s.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}
std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// The command goes through json_string_literal, which gives a double-quoted string TOML reads the
// same way.
std::string body(std::string_view exe) {
  return "command = " + json_string_literal(exe) + "\n" + std::string(kArgsLine) + "\n";
}

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    // Any parse failure becomes nullopt, so callers treat it as "not TOML".
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without mcp_servers.korvel, and without mcp_servers when
// that leaves it empty.
void take_out_korvel(toml::table& doc) {
  auto* servers = doc["mcp_servers"].as_table();
  if (!servers) return;
  servers->erase("korvel");
  // Dropping an emptied mcp_servers lets a document whose mcp_servers held only korvel compare
  // equal to one with no mcp_servers at all.
  if (servers->empty()) doc.erase("mcp_servers");
}

// Only command and args are checked. command must equal exe, and args must be exactly the three
// strings in order; other keys in the table are not examined.
bool holds_korvel_table(const toml::table& doc, std::string_view exe) {
  const auto* korvel = doc["mcp_servers"]["korvel"].as_table();
  if (!korvel) return false;
  auto command = (*korvel)["command"].value<std::string>();
  const auto* args = (*korvel)["args"].as_array();
  if (!command || *command != exe || !args || args->size() != 3) return false;
  const char* expected[] = {"mcp", "--label", "codex"};
  for (std::size_t i = 0; i < 3; ++i)
    if ((*args)[i].value<std::string>() != std::optional<std::string>(expected[i])) return false;
  return true;
}

}  // namespace

// Example: "a\r\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}. A final line with no
// newline keeps its trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The line is cut at the first '#', even one inside a string. Example: "  [mcp_servers.korvel]  #
// mine" matches.
bool has_mcp_server_table(std::string_view line) { return trim(line.substr(0, line.find('#'))) == kHeader; }

bool has_mcp_server_subtable(std::string_view line) {
  std::string_view header = trim(line.substr(0, line.find('#')));
  // One '[' is stripped, so "[[mcp_servers.korvel.x]]" is tested as "[mcp_servers.korvel.x]]",
  // which still ends with ']'. The bare header fails the test because of the trailing dot.
  if (header.starts_with("[[")) header.remove_prefix(1);
  return header.starts_with("[mcp_servers.korvel.") && header.ends_with(']');
}

// Once a header is seen, lines are skipped until one whose first non-blank is '['. That line ends
// the skip and is kept, unless it is a korvel header itself. Example:
// "[a]\n[mcp_servers.korvel]\ncommand = 1\n\n[b]" gives "[a]\n[b]\n".
std::optional<std::string> remove_codex_mcp_table(std::string_view old_text) {
  std::string out;
  bool inside = false, dropped = false;
  for (std::string_view line : split_lines(old_text)) {
    if (has_mcp_server_table(line) || has_mcp_server_subtable(line)) {
      inside = dropped = true;
      continue;
    }
    if (inside && !trim_left(line).starts_with('[')) continue;
    inside = false;
    out.append(line).append("\n");
  }
  if (!dropped) return std::nullopt;
  return out;
}

Status check_codex_config_removal(const std::filesystem::path& path, std::string_view old_text,
                                  std::string_view new_text) {
  auto old_doc = parse_toml(old_text);
  if (!old_doc)
    return std::unexpected(CommandError::usage(
        path.string() +
        " is not valid TOML — fix it (or move it aside) and re-run `korvel uninstall codex`."));
  auto new_doc = parse_toml(new_text);
  // The new text must not hold korvel's server in any spelling; an
  // mcp_servers table it leaves empty compares as absent on both sides.
  bool sound = new_doc && !(*new_doc)["mcp_servers"]["korvel"];
  if (sound) {
    take_out_korvel(*old_doc);
    take_out_korvel(*new_doc);
    sound = *old_doc == *new_doc;
  }
  if (!sound)
    return std::unexpected(CommandError::usage(
        path.string() +
        " defines [mcp_servers.korvel] in a form korvel does not remove; remove that table by hand and re-run `korvel uninstall codex`."));
  return {};
}

std::optional<std::string> mcp_server_command_value(std::string_view line) {
  auto eq = line.find('=');
  // Only the text before the first '=' is taken as the key.
  if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "command") return std::nullopt;
  std::string_view literal = trim(line.substr(eq + 1));
  // A TOML single-quoted literal string or a bare value gives nullopt: the value must start with a
  // double quote and parse as a JSON string.
  if (!literal.starts_with('"')) return std::nullopt;
  auto value = json::parse(literal);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string codex_mcp_table(std::string_view exe) { return std::string(kHeader) + "\n" + body(exe); }

// Each header line is kept, trimmed on the right, and followed by a fresh body. Every line up to
// the next one starting with '[' is dropped, comments and blank lines included. Sub-table headers
// such as [mcp_servers.korvel.env] do not match, so they and their lines are kept.
std::string update_codex_mcp_table(std::string_view old_text, std::string_view exe) {
  const std::vector<std::string_view> lines = split_lines(old_text);
  std::string out;
  bool found = false;
  for (std::size_t i = 0; i < lines.size();) {
    if (!has_mcp_server_table(lines[i])) {
      out.append(lines[i]).append("\n");
      ++i;
      continue;
    }
    found = true;
    out.append(trim_right(lines[i])).append("\n").append(body(exe));
    for (++i; i < lines.size() && !trim_left(lines[i]).starts_with('['); ++i) {
    }
    // A blank line goes before the following table, but none is added when the table was last in
    // the file.
    if (i < lines.size()) out += "\n";
  }
  if (!found) {
    // A blank line is added unless the text is empty or already ends with one. Example: "x = 1"
    // becomes "x = 1\n\n[mcp_servers.korvel]\n…".
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += codex_mcp_table(exe);
  }
  return out;
}

Status check_codex_config_edit(const std::filesystem::path& path, std::string_view old_text,
                               std::string_view new_text, std::string_view exe) {
  auto old_doc = parse_toml(old_text);
  if (!old_doc)
    return std::unexpected(CommandError::usage(
        path.string() + " is not valid TOML — fix it (or move it aside) and re-run `korvel install`."));
  auto new_doc = parse_toml(new_text);
  // The new text must parse and hold korvel's exact command and args before the rest of the two
  // documents is compared.
  bool sound = new_doc && holds_korvel_table(*new_doc, exe);
  if (sound) {
    take_out_korvel(*old_doc);
    take_out_korvel(*new_doc);
    sound = *old_doc == *new_doc;
  }
  if (!sound)
    return std::unexpected(CommandError::usage(
        path.string() +
        " defines [mcp_servers.korvel] in a form korvel does not edit; fix it by hand and re-run `korvel install`."));
  return {};
}

}  // namespace korvel
