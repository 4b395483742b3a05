// korvel's entries in the clients' JSON settings: the hook groups in a hooks
// container, the mirror's permission, the MCP server entry; the markers that
// tell korvel's hook items from everyone else's; and the command texts.
//
// A hooks container maps an event name to a list of matcher groups; a group
// holds `hooks`, a list of hook items, and maybe a `matcher`; an item holds
// `type` "command", `command` and maybe `timeout`. The operations edit a
// document in memory; nothing here reads or writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// The clients' names as the command line, the hooks and integration.json
// spell them.
inline constexpr std::string_view kClaudeClient = "claude-code";
inline constexpr std::string_view kCodexClient = "codex";

// The subcommands that mark korvel's hook commands, a blank on each side.
inline constexpr std::string_view kIdentityMarker = " hook-rewrite ";
inline constexpr std::string_view kSyncMarker = " hook-sync ";
inline constexpr std::string_view kPermissionMarker = " hook-authorize ";

// Whether a hook command is korvel's identity or sync hook (the permission
// hook is not: it only lives in the managed requirements file).
bool is_korvel_hook_command(std::string_view command);

// exe as one shell word: unchanged when every byte is one of
// [A-Za-z0-9/._+-], else in single quotes with each ' as '\''. Hooks run
// through a shell, so a space would split the path and other characters
// would run as shell syntax.
std::string shell_word(std::string_view exe);
// "{exe as a shell word} hook-rewrite {client}".
std::string identity_hook_command(std::string_view exe, std::string_view client);
// "{exe as a shell word} hook-sync {client}".
std::string sync_hook_command(std::string_view exe, std::string_view client);
// "{exe as a shell word} hook-authorize {client}".
std::string permission_hook_command(std::string_view exe, std::string_view client);

// The hooks container of a Codex hooks.json root, with a legacy root
// "PreToolUse" list moved in front of hooks.PreToolUse; Usage naming path
// for a part of the wrong shape.
Result<Json*> install_pretooluse_hooks(Json& root, const std::filesystem::path& path);
// root.hooks, inserted empty when missing; Usage naming path when it is not an object.
Result<Json*> hooks_container(Json& root, const std::filesystem::path& path);

// Removes korvel's hook items from a container in place; a group or event
// emptied by that goes, one that was empty already stays.
Status remove_korvel_hooks(Json& container);

// Appends one matcher group holding one command item to the event's list.
Status add_hook_entry(Json& container, std::string_view event, std::optional<std::string_view> matcher,
                      std::string_view command, std::optional<std::int64_t> timeout);

// Adds the mirror's text to permissions.additionalDirectories unless an
// equal string is there; Usage naming path for a part of the wrong shape.
Status add_mirror_permission(Json& settings, const std::filesystem::path& mirror,
                             const std::filesystem::path& path);

// Removes every string element of permissions.additionalDirectories equal
// to the mirror's text; a part of another shape is left alone.
void remove_mirror_permission(Json& settings, const std::filesystem::path& mirror);

// Sets mcpServers.korvel to korvel's stdio entry for Claude Code (exe as is:
// it is an argument vector, not a shell line).
Status set_mcp_server_entry(Json& claude_json, std::string_view exe, const std::filesystem::path& path);

}  // namespace korvel
