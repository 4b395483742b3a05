/*
 * Inspects both clients' files read-only and recognises korvel's hook commands inside hooks
 * containers. The two inspect functions load through load_or_empty and utf8_text, so a file that
 * cannot be read, parsed or decoded as UTF-8 simply counts as empty or missing. each_hook_command
 * is the one walk, from event to groups to items to command strings, that both find_korvel_hooks
 * and inspect_hook_entries use. inspect_client_integration reads integration.json once and hands
 * the parsed records to both client inspections.
 */
#include "clients/integration_state.hpp"

#include <algorithm>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/hook_entries.hpp"
#include "clients/integration_records.hpp"
#include "clients/skills.hpp"
#include "foundation/state_paths.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// classify_hook_command tries the markers in this order and takes the first one with text before
// it, so a command holding both the identity and the sync marker is classified as the identity
// hook.
constexpr std::pair<HookRole, std::string_view> kRoles[] = {
    {HookRole::Identity, kIdentityMarker},
    {HookRole::Sync, kSyncMarker},
    {HookRole::Permission, kPermissionMarker},
};

Json load_or_empty(const std::filesystem::path& path) {
  // Any failure of load_json_object yields an empty object, so every later lookup in it simply
  // finds nothing.
  auto value = load_json_object(path);
  return value ? std::move(*value) : Json::object();
}

std::optional<std::string> utf8_text(const std::filesystem::path& path) {
  auto text = read_client_file(path);
  // Nullopt when the read fails, when the inner optional is empty, or when the bytes are not valid
  // UTF-8.
  if (!text || !*text || !utf8::valid(**text)) return std::nullopt;
  return std::move(**text);
}

// Calls visit with every string command of the container's hook items, in
// key and list order, until it returns true.
template <typename Visit>
bool each_hook_command(const Json* container, Visit visit) {
  // A null or non-object container visits nothing; event values, hooks lists and commands of the
  // wrong kind are skipped rather than failing.
  if (!container || !container->is_object()) return false;
  for (const Json& groups : *container) {
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      const Json* items = json::find(group, "hooks");
      if (!items || !items->is_array()) continue;
      for (const Json& item : *items) {
        const Json* command = json::find(item, "command");
        if (command && command->is_string() && visit(command->get_ref<const std::string&>())) return true;
      }
    }
  }
  return false;
}

// Removes every leading and trailing quote of either kind, not matched pairs: "'/opt/k v/korvel'"
// gives /opt/k v/korvel, and "'x" gives x.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// Hooks come from the settings file's hooks object, the MCP entry is the korvel key of mcpServers
// in the separate claude.json file, and the skill counts as current only when byte-equal to
// claude_skill_text().
ClientIntegration inspect_claude(const std::filesystem::path& home, const Json& records) {
  ClientIntegration out{.client = "claude-code", .state = integration_state_of(records, "claude-code")};
  const Json settings = load_or_empty(claude_settings_path(home));
  const Json* hooks = json::find(settings, "hooks");
  out.hook = find_korvel_hooks(hooks, kIdentityMarker);
  out.sync_hook = find_korvel_hooks(hooks, kSyncMarker);
  const Json claude_json = load_or_empty(claude_json_path(home));
  const Json* servers = json::find(claude_json, "mcpServers");
  out.mcp = servers && servers->is_object() && servers->contains("korvel");
  auto skill = utf8_text(claude_skill_path(home));
  out.skill = skill.has_value();
  out.skill_current = skill && *skill == claude_skill_text();
  return out;
}

ClientIntegration inspect_codex(const std::filesystem::path& home, const Json& records,
                                std::string_view executable) {
  ClientIntegration out{.client = "codex", .state = integration_state_of(records, "codex")};
  const Json root = load_or_empty(codex_hooks_path(home));
  // A root without hooks but with a legacy root PreToolUse list is inspected as if that list were
  // hooks.PreToolUse; legacy lives in this frame so container may point at it.
  Json legacy;
  const Json* container = json::find(root, "hooks");
  if (!container) {
    if (const Json* pre = json::find(root, "PreToolUse")) {
      legacy = Json::object({{"PreToolUse", *pre}});
      container = &legacy;
    }
  }
  // A failed check counts as not managed; when the managed file is korvel's, both hook flags are
  // set whatever hooks.json holds.
  auto managed = file_starts_with(managed_requirements_path(), kManagedHeader);
  out.managed = managed && *managed;
  out.hook = out.managed || find_korvel_hooks(container, kIdentityMarker);
  out.sync_hook = out.managed || find_korvel_hooks(container, kSyncMarker);
  if (auto config = utf8_text(codex_config_path(home))) {
    std::string_view text = *config;
    // Checks the config one line at a time and stops at the first line has_mcp_server_table
    // accepts; a last line without a newline is checked whole, since substr(0, npos) takes the
    // rest.
    while (!text.empty() && !out.mcp) {
      auto nl = text.find('\n');
      out.mcp = has_mcp_server_table(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
  }
  auto skill = utf8_text(codex_skill_path(home));
  out.skill = skill.has_value();
  // Compared with the template rendered for executable, so a skill rendered for another path is
  // present but not current.
  out.skill_current = skill && *skill == render_codex_skill(executable);
  return out;
}

}  // namespace

std::string_view hook_role_text(HookRole role) {
  switch (role) {
    case HookRole::Identity:
      return "identity hook";
    case HookRole::Sync:
      return "sync hook";
    case HookRole::Permission:
      return "permission hook";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::vector<ClientIntegration> inspect_client_integration(const std::filesystem::path& home,
                                                          const std::filesystem::path& state_home,
                                                          std::string_view executable) {
  const Json records = load_or_empty(integration_record_path(state_home));
  return {inspect_claude(home, records), inspect_codex(home, records, executable)};
}

bool identity_hook_installed(const std::filesystem::path& home, const std::filesystem::path& state_home) {
  // An empty executable only affects the Codex skill comparison, and only the hook flags are read
  // here.
  auto clients = inspect_client_integration(home, state_home, "");
  return std::any_of(clients.begin(), clients.end(), [](const ClientIntegration& c) { return c.hook; });
}

bool find_korvel_hooks(const Json* container, std::string_view marker) {
  // A plain substring search: "/bin/korvel hook-rewrite codex" matches kIdentityMarker, but a
  // command ending in "hook-rewrite" with nothing after it does not, because the marker needs a
  // blank on each side.
  return each_hook_command(
      container, [&](const std::string& command) { return command.find(marker) != std::string::npos; });
}

// For "'/opt/k v/korvel' hook-sync codex" the identity marker is absent, the sync marker is found,
// and the text before it is trimmed and unquoted to /opt/k v/korvel. A marker with only blanks or
// quotes before it is skipped and the next role's marker is tried.
std::optional<std::pair<HookRole, std::string>> classify_hook_command(std::string_view command) {
  for (const auto& [role, marker] : kRoles) {
    auto at = command.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view executable = strip_quotes(ascii::trim(command.substr(0, at)));
    if (!executable.empty()) return std::pair{role, std::string(executable)};
  }
  return std::nullopt;
}

std::vector<std::pair<HookRole, std::string>> inspect_hook_entries(const Json* container) {
  std::vector<std::pair<HookRole, std::string>> out;
  each_hook_command(container, [&](const std::string& command) {
    if (auto found = classify_hook_command(command)) out.push_back(std::move(*found));
    // Returning false keeps the walk going, so every command of the container is classified.
    return false;
  });
  return out;
}

void add_registered_executable(std::vector<RegisteredExecutable>& list, std::string_view client,
                               std::string_view role, std::string_view executable) {
  RegisteredExecutable entry{std::string(client), std::string(role), std::string(executable)};
  // A linear search keeps the list free of duplicates and in first-seen order.
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

}  // namespace korvel
