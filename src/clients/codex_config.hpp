// korvel's MCP server table in Codex's config.toml, "[mcp_servers.korvel]"
// with `command` and `args`. The file is edited line by line so that
// everything else in it stays as the user wrote it, and the edit is checked
// with a TOML parser: korvel never writes a config.toml whose meaning
// changes anywhere but in its own table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

// Lines split at "\n", one "\r" before it dropped; no empty last line after
// a final newline.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether one line is the table's header: the text before any "#",
// trimmed, is "[mcp_servers.korvel]".
bool has_mcp_server_table(std::string_view line);

// The decoded string of a line `command = "<JSON string literal>"` with
// nothing but blanks after the literal; nullopt for any other line.
std::optional<std::string> mcp_server_command_value(std::string_view line);

// text as a double-quoted literal with JSON escapes for the quote, the
// backslash and control characters (DEL included): TOML reads it the same.
std::string json_string_literal(std::string_view text);

// The table as korvel writes it: the header line and the body, each line
// ending with a newline.
std::string codex_mcp_table(std::string_view exe);

// The config text with korvel's table in it: each header's body replaced
// (one blank line kept before the next table), else the table appended
// after a blank line. Lines come out with plain newlines.
std::string update_codex_mcp_table(std::string_view old_text, std::string_view exe);

// Whether one line is the header of a table below korvel's, such as
// "[mcp_servers.korvel.env]": left behind it would give Codex a korvel
// server without a command.
bool has_mcp_server_subtable(std::string_view line);

// The config text without korvel's table and its sub-tables: each header
// with the lines up to the next other header dropped (blank lines and
// comments too); the other lines come out with plain newlines. nullopt when
// there is nothing to drop.
std::optional<std::string> remove_codex_mcp_table(std::string_view old_text);

// Usage naming path unless old_text and new_text are TOML and new_text
// means exactly what old_text does without mcp_servers.korvel.
Status check_codex_config_removal(const std::filesystem::path& path, std::string_view old_text,
                                  std::string_view new_text);

// Usage naming path unless old_text is TOML, and new_text is TOML that holds
// korvel's table with exe and its arguments and otherwise means exactly what
// old_text does.
Status check_codex_config_edit(const std::filesystem::path& path, std::string_view old_text,
                               std::string_view new_text, std::string_view exe);

}  // namespace korvel
