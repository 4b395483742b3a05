/*
 * Builds and edits what korvel keeps in a client's JSON settings: hook entries, an allowed mirror
 * directory and the MCP server entry. A hook command is the executable as one shell word followed
 * directly by a marker and the client name. remove_korvel_hooks strips items whose command holds
 * the identity or sync marker. The editing functions reach nested containers through member, which
 * adds a default only when the key is missing. They report a usage error naming the file when an
 * existing value has the wrong JSON type.
 */
#include "clients/hook_entries.hpp"

#include <algorithm>

namespace korvel {
namespace {

CommandError fix_it(std::string_view what, const std::filesystem::path& path, std::string_view shape) {
  return CommandError::usage(std::string(what) + " in " + path.string() + " is not " + std::string(shape) +
                             " — fix it and re-run `korvel install`.");
}

// These bytes need no shell quoting; any other byte, such as a space, '$', a quote or non-ASCII,
// makes shell_word quote the whole word.
bool plain_shell_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

std::string hook_command(std::string_view exe, std::string_view marker, std::string_view client) {
  return shell_word(exe) + std::string(marker) + std::string(client);
}

// object[key], inserted as init only when the key is missing (a null that
// is there stays, and then fails the caller's shape test).
Json& member(Json& object, std::string_view key, Json init) {
  // emplace leaves an existing key untouched and returns an iterator to it, so the caller's shape
  // test sees the user's value.
  return *object.emplace(std::string(key), std::move(init)).first;
}

// Whether a hook item is one of korvel's.
bool korvel_item(const Json& item) {
  if (!item.is_object()) return false;
  auto command = item.find("command");
  return command != item.end() && command->is_string() &&
         is_korvel_hook_command(command->get_ref<const std::string&>());
}

}  // namespace

// Only the identity and sync markers are searched for; kPermissionMarker is not tested here.
bool is_korvel_hook_command(std::string_view command) {
  return command.find(kIdentityMarker) != std::string_view::npos ||
         command.find(kSyncMarker) != std::string_view::npos;
}

// Example: /usr/bin/korvel stays as is, "/Apps/My App/korvel" becomes '/Apps/My App/korvel', and a
// quote inside is written as '\''. An empty string becomes ''.
std::string shell_word(std::string_view exe) {
  if (!exe.empty() && std::all_of(exe.begin(), exe.end(), [](char c) { return plain_shell_byte(c); }))
    return std::string(exe);
  std::string out = "'";
  for (char c : exe) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string identity_hook_command(std::string_view exe, std::string_view client) {
  return hook_command(exe, kIdentityMarker, client);
}
std::string sync_hook_command(std::string_view exe, std::string_view client) {
  return hook_command(exe, kSyncMarker, client);
}
std::string permission_hook_command(std::string_view exe, std::string_view client) {
  return hook_command(exe, kPermissionMarker, client);
}

Result<Json*> hooks_container(Json& root, const std::filesystem::path& path) {
  Json& hooks = member(root, "hooks", Json::object());
  if (!hooks.is_object()) return std::unexpected(fix_it("\"hooks\"", path, "an object"));
  return &hooks;
}

// A root-level "PreToolUse" is removed from root first, then merged into hooks.PreToolUse with its
// groups placed first. Example: legacy [A] and existing [B] give [A, B]. With no legacy key this
// only returns the hooks container.
Result<Json*> install_pretooluse_hooks(Json& root, const std::filesystem::path& path) {
  std::optional<Json> legacy;
  if (auto it = root.find("PreToolUse"); it != root.end()) {
    legacy = std::move(*it);
    root.erase(it);
  }
  auto hooks = hooks_container(root, path);
  if (!hooks || !legacy) return hooks;
  if (!legacy->is_array())
    return std::unexpected(CommandError::usage("legacy root \"PreToolUse\" in " + path.string() +
                                               " is not a list — fix it and re-run `korvel install`."));
  Json& pre = member(**hooks, "PreToolUse", Json::array());
  if (!pre.is_array()) return std::unexpected(fix_it("\"hooks.PreToolUse\"", path, "a list"));
  for (Json& group : pre) legacy->push_back(std::move(group));
  // Existing groups were appended to the legacy list, which then replaces the container's list,
  // keeping the legacy groups first.
  pre = std::move(*legacy);
  return hooks;
}

Status remove_korvel_hooks(Json& container) {
  if (!container.is_object()) return std::unexpected(CommandError::other("hooks container is not an object"));
  for (auto event = container.begin(); event != container.end();) {
    Json& groups = event.value();
    // Events that are not arrays, or are already empty arrays, are left as they are.
    if (!groups.is_array() || groups.empty()) {
      ++event;
      continue;
    }
    Json kept = Json::array();
    for (Json& group : groups) {
      auto items = group.is_object() ? group.find("hooks") : group.end();
      // Groups that are not objects with a "hooks" array are kept untouched.
      if (!group.is_object() || items == group.end() || !items->is_array()) {
        kept.push_back(std::move(group));
        continue;
      }
      auto before = items->size();
      items->erase(std::remove_if(items->begin(), items->end(), korvel_item), items->end());
      // A group is dropped only when it held korvel items and none are left. A group whose "hooks"
      // array was already empty is kept, since its size is unchanged.
      if (items->size() == before || !items->empty()) kept.push_back(std::move(group));
    }
    groups = std::move(kept);
    // An event emptied by the removal is erased; erase returns the next position.
    event = groups.empty() ? container.erase(event) : std::next(event);
  }
  return {};
}

Status add_hook_entry(Json& container, std::string_view event, std::optional<std::string_view> matcher,
                      std::string_view command, std::optional<std::int64_t> timeout) {
  if (!container.is_object()) return std::unexpected(CommandError::other("hooks container is not an object"));
  // A new group is always appended; existing groups are not searched for the same command.
  Json& groups = member(container, event, Json::array());
  if (!groups.is_array())
    return std::unexpected(CommandError::usage("existing " + std::string(event) + " config is not a list"));
  Json item = {{"type", "command"}, {"command", std::string(command)}};
  if (timeout) item["timeout"] = *timeout;
  Json group = {{"hooks", Json::array({std::move(item)})}};
  if (matcher) group["matcher"] = std::string(*matcher);
  groups.push_back(std::move(group));
  return {};
}

Status add_mirror_permission(Json& settings, const std::filesystem::path& mirror,
                             const std::filesystem::path& path) {
  Json& permissions = member(settings, "permissions", Json::object());
  if (!permissions.is_object()) return std::unexpected(fix_it("\"permissions\"", path, "an object"));
  Json& dirs = member(permissions, "additionalDirectories", Json::array());
  if (!dirs.is_array())
    return std::unexpected(fix_it("\"permissions.additionalDirectories\"", path, "a list"));
  const std::string text = mirror.string();
  // Strings are compared as written, so the directory is added only when no equal string is
  // already in the list.
  if (std::none_of(dirs.begin(), dirs.end(), [&](const Json& d) { return d.is_string() && d == text; }))
    dirs.push_back(text);
  return {};
}

// Does nothing when "permissions" or "additionalDirectories" is missing or has another shape, and
// removes every equal string.
void remove_mirror_permission(Json& settings, const std::filesystem::path& mirror) {
  auto permissions = settings.find("permissions");
  if (permissions == settings.end() || !permissions->is_object()) return;
  auto dirs = permissions->find("additionalDirectories");
  if (dirs == permissions->end() || !dirs->is_array()) return;
  const std::string text = mirror.string();
  dirs->erase(
      std::remove_if(dirs->begin(), dirs->end(), [&](const Json& d) { return d.is_string() && d == text; }),
      dirs->end());
}

Status set_mcp_server_entry(Json& claude_json, std::string_view exe, const std::filesystem::path& path) {
  Json& servers = member(claude_json, "mcpServers", Json::object());
  if (!servers.is_object()) return std::unexpected(fix_it("\"mcpServers\"", path, "an object"));
  // The whole "korvel" entry is replaced, so any keys the user added to it are lost.
  servers["korvel"] = {{"alwaysLoad", true},
                       {"args", {"mcp", "--label", "claude-code"}},
                       {"command", std::string(exe)},
                       {"type", "stdio"}};
  return {};
}

}  // namespace korvel
