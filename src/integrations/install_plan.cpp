/*
 * Works out each client's install plan from its current files without writing anything. JSON
 * settings files are loaded, korvel's old hooks are removed and its current ones appended, and the
 * MCP entry or the mirror permission is set. Each write carries the whole new file, its existing
 * mode or a fallback, and a separate document holding only korvel's part for the dry run. Codex's
 * config.toml is edited as text, and the legacy rules file is planned for removal when it starts
 * with its header. Any failure returns before a plan exists.
 */
#include "integrations/install_plan.hpp"

#include <sys/stat.h>

#include "assets.hpp"
#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/hook_entries.hpp"
#include "clients/settings_json.hpp"
#include "clients/skills.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {
namespace {

// One hook group korvel adds, in the order it is appended.
struct HookEntry {
  std::string_view event;
  std::optional<std::string_view> matcher;
  bool identity;  // the identity hook, else the sync hook
  std::optional<std::int64_t> timeout;
};

// Claude Code gets two identity hooks before tool use, one for Bash and one for korvel's MCP
// tools. It also gets the sync hook on Stop, StopFailure and SessionEnd with a timeout of 10.
constexpr HookEntry kClaudeEntries[] = {
    {"PreToolUse", "Bash", true, std::nullopt}, {"PreToolUse", "mcp__korvel__.*", true, std::nullopt},
    {"Stop", std::nullopt, false, 10},          {"StopFailure", std::nullopt, false, 10},
    {"SessionEnd", std::nullopt, false, 10},
};

// Codex's table has no StopFailure entry, its MCP matcher is anchored, and its Stop and SessionEnd
// timeouts are 30 and 3.
constexpr HookEntry kCodexEntries[] = {
    {"PreToolUse", "Bash", true, std::nullopt},
    {"PreToolUse", "^mcp__korvel__", true, std::nullopt},
    {"Stop", std::nullopt, false, 30},
    {"SessionEnd", std::nullopt, false, 3},
};

template <std::size_t N>
Status add_hooks(Json& hooks, const HookEntry (&entries)[N], std::string_view exe, std::string_view client) {
  // Both commands are built once and reused for every entry. The first failing entry ends the loop
  // with the earlier ones already added.
  const std::string identity = identity_hook_command(exe, client);
  const std::string sync = sync_hook_command(exe, client);
  for (const HookEntry& e : entries)
    if (auto ok = add_hook_entry(hooks, e.event, e.matcher, e.identity ? identity : sync, e.timeout); !ok)
      return ok;
  return {};
}

// A settings file's write: the whole new document, and korvel's part of it
// as a document of its own for the dry run.
PlannedWrite json_write(const std::filesystem::path& path, const Json& document, const Json& korvel_part,
                        mode_t fallback_mode) {
  // others is true when the new document differs from korvel's part alone, that is, when the file
  // keeps entries that are not korvel's.
  return {path, settings_json_text(document), existing_file_mode(path, fallback_mode),
          settings_json_text(korvel_part), document != korvel_part};
}

PlannedWrite whole_write(const std::filesystem::path& path, std::string contents, mode_t mode) {
  std::string shown = contents;
  return {path, std::move(contents), mode, std::move(shown), false};
}

Result<PlannedWrite> claude_settings_write(const InstallTarget& target) {
  const std::filesystem::path path = claude_settings_path(target.home);
  const std::filesystem::path mirror = mirror_root(target.state_home);
  auto settings = load_json_object(path);
  if (!settings) return std::unexpected(settings.error());
  auto hooks = hooks_container(*settings, path);
  if (!hooks) return std::unexpected(hooks.error());
  // Removing korvel's earlier hooks before adding keeps a repeated install from adding the same
  // groups twice.
  if (auto ok = remove_korvel_hooks(**hooks); !ok) return std::unexpected(ok.error());
  if (auto ok = add_hooks(**hooks, kClaudeEntries, target.exe, kClaudeClient); !ok)
    return std::unexpected(ok.error());
  if (auto ok = add_mirror_permission(*settings, mirror, path); !ok) return std::unexpected(ok.error());

  // korvel's part is built with the same calls on an empty object, so the dry run shows the same
  // entries the file receives and nothing else.
  Json korvel_part = Json::object();
  Json& korvel_hooks = korvel_part["hooks"] = Json::object();
  if (auto ok = add_hooks(korvel_hooks, kClaudeEntries, target.exe, kClaudeClient); !ok)
    return std::unexpected(ok.error());
  if (auto ok = add_mirror_permission(korvel_part, mirror, path); !ok) return std::unexpected(ok.error());
  return json_write(path, *settings, korvel_part, 0644);
}

Result<PlannedWrite> claude_json_write(const InstallTarget& target) {
  const std::filesystem::path path = claude_json_path(target.home);
  auto claude_json = load_json_object(path);
  if (!claude_json) return std::unexpected(claude_json.error());
  if (auto ok = set_mcp_server_entry(*claude_json, target.exe, path); !ok) return std::unexpected(ok.error());
  Json korvel_part = Json::object();
  if (auto ok = set_mcp_server_entry(korvel_part, target.exe, path); !ok) return std::unexpected(ok.error());
  return json_write(path, *claude_json, korvel_part, 0600);
}

// hooks.json with korvel's hooks, or with them cleared (managed); nullopt
// when managed and there is no file to clear.
Result<std::optional<PlannedWrite>> codex_hooks_write(const InstallTarget& target, CodexHooks mode) {
  const std::filesystem::path path = codex_hooks_path(target.home);
  struct stat st {};
  // In managed mode a missing hooks.json stays missing. stat follows links, so a link to an
  // existing file still counts as present.
  if (mode == CodexHooks::Managed && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto root = load_json_object(path);
  if (!root) return std::unexpected(root.error());
  auto hooks = install_pretooluse_hooks(*root, path);
  if (!hooks) return std::unexpected(hooks.error());
  if (auto ok = remove_korvel_hooks(**hooks); !ok) return std::unexpected(ok.error());

  Json korvel_part = Json::object();
  if (mode == CodexHooks::User) {
    if (auto ok = add_hooks(**hooks, kCodexEntries, target.exe, kCodexClient); !ok)
      return std::unexpected(ok.error());
    Json& korvel_hooks = korvel_part["hooks"] = Json::object();
    if (auto ok = add_hooks(korvel_hooks, kCodexEntries, target.exe, kCodexClient); !ok)
      return std::unexpected(ok.error());
  } else if ((*hooks)->empty()) {
    root->erase("hooks");
  }
  return json_write(path, *root, korvel_part, 0644);
}

// config.toml with korvel's table, or nullopt when its text would not change.
Result<std::optional<PlannedWrite>> codex_config_write(const InstallTarget& target) {
  const std::filesystem::path path = codex_config_path(target.home);
  auto old_text = read_client_file(path);
  if (!old_text) return std::unexpected(old_text.error());
  // A missing config.toml is read as empty text.
  const std::string old = old_text->value_or("");
  std::string updated = update_codex_mcp_table(old, target.exe);
  // The edit is checked before the unchanged case returns, so a refused edit fails even when the
  // text stays the same.
  if (auto ok = check_codex_config_edit(path, old, updated, target.exe); !ok)
    return std::unexpected(ok.error());
  if (updated == old) return std::nullopt;
  std::string table = codex_mcp_table(target.exe);
  // others is false only when the whole new file is exactly korvel's table.
  bool others = updated != table;
  return PlannedWrite{path, std::move(updated), existing_file_mode(path, 0600), std::move(table), others};
}

}  // namespace

Result<InstallPlan> plan_claude_code(const InstallTarget& target) {
  auto settings = claude_settings_write(target);
  if (!settings) return std::unexpected(settings.error());
  auto claude_json = claude_json_write(target);
  if (!claude_json) return std::unexpected(claude_json.error());
  // Both files are planned before the plan is built, so either failure returns no plan. The writes
  // follow in the order settings, .claude.json, skill.
  InstallPlan plan{mirror_root(target.state_home), {}, {}, assets::summary_claude_code};
  plan.writes.push_back(std::move(*settings));
  plan.writes.push_back(std::move(*claude_json));
  plan.writes.push_back(whole_write(claude_skill_path(target.home), claude_skill_text(), 0644));
  return plan;
}

Result<InstallPlan> plan_codex(const InstallTarget& target, CodexHooks hooks) {
  auto hooks_json = codex_hooks_write(target, hooks);
  if (!hooks_json) return std::unexpected(hooks_json.error());
  auto config = codex_config_write(target);
  if (!config) return std::unexpected(config.error());
  const std::filesystem::path rules = codex_rules_path(target.home);
  auto legacy = file_starts_with(rules, kLegacyRulesHeader);
  if (!legacy) return std::unexpected(legacy.error());

  InstallPlan plan{mirror_root(target.state_home),
                   {},
                   {},
                   hooks == CodexHooks::Managed ? assets::summary_codex_managed : assets::summary_codex};
  // The hooks and config writes are optional, the skill is always written, and the rules file is
  // removed only when it starts with kLegacyRulesHeader.
  if (*hooks_json) plan.writes.push_back(std::move(**hooks_json));
  if (*config) plan.writes.push_back(std::move(**config));
  plan.writes.push_back(whole_write(codex_skill_path(target.home), render_codex_skill(target.exe), 0644));
  if (*legacy) plan.removals.push_back(rules);
  return plan;
}

}  // namespace korvel
