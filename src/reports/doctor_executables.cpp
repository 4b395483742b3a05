/*
 * Collects the korvel executables that matter to a setup: the running binary, the first one on
 * PATH, the package's tool under the system root, and those registered in client hook, MCP and
 * managed-requirements configuration. check_executables fills these fields in that order and
 * computes the warnings last, because executables_warnings compares each field with the running
 * binary's canonical path. executables_json turns the result into the report's "executables"
 * block, with null for each path that was not found.
 */
#include "reports/doctor_executables.hpp"

#include <sys/stat.h>

#include <utility>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "foundation/state_home.hpp"
#include "platform/system_root.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// A text file's lines; none when the file cannot be read.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  auto text = read_client_file(path);
  // An unreadable file and a missing one both give no lines, so a later check simply finds nothing
  // registered.
  if (!text || !*text) return {};
  const auto lines = split_lines(**text);
  return {lines.begin(), lines.end()};
}

Json settings_object(const std::filesystem::path& path) {
  return load_json_object(path).value_or(Json::object());
}

void add_hooks(std::vector<RegisteredExecutable>& list, std::string_view client, const Json& settings) {
  const Json* hooks = json::find(settings, "hooks");
  if (!hooks) return;
  for (const auto& [role, program] : inspect_hook_entries(hooks))
    add_registered_executable(list, client, hook_role_text(role), program);
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Walks PATH piece by piece; "/a::/b" yields "/a", an empty piece that is skipped, then "/b". The
// first piece holding a korvel that stat, following links, finds to be a regular file with any
// execute bit wins. Its canonical path is returned, or the joined path when canonicalization
// fails, made valid UTF-8.
std::optional<std::string> first_korvel_on_path(std::string_view path_value) {
  std::size_t pos = 0;
  while (true) {
    const auto colon = path_value.find(':', pos);
    const std::string_view piece =
        path_value.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    // An empty piece is skipped: it does not stand for the working directory.
    if (!piece.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(std::string(piece)) / "korvel";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(candidate, ec);
        return utf8::sanitize((ec ? candidate : canonical).native());
      }
    }
    // The loop ends only after the piece with no colon after it has been checked.
    if (colon == std::string_view::npos) return std::nullopt;
    pos = colon + 1;
  }
}

std::vector<RegisteredExecutable> registered_executables(const std::filesystem::path& home) {
  std::vector<RegisteredExecutable> list;
  // Executables are gathered in a fixed order: Claude Code hooks, its MCP entry, Codex hooks, the
  // managed requirements file, and then the Codex config.
  add_hooks(list, "claude-code", settings_object(claude_settings_path(home)));

  const Json claude = settings_object(claude_json_path(home));
  const Json* command = nullptr;
  // Only a string command under mcpServers.korvel counts as the Claude Code doorway.
  if (const Json* servers = json::find(claude, "mcpServers"))
    if (const Json* entry = json::find(*servers, "korvel")) command = json::find(*entry, "command");
  if (command && command->is_string())
    add_registered_executable(list, "claude-code", "doorway", command->get_ref<const std::string&>());

  add_hooks(list, "codex", settings_object(codex_hooks_path(home)));

  const auto managed = managed_requirements_path();
  // The managed requirements file is read only when it begins with kManagedHeader. Each command
  // line found there is classified for its role and program, and lines that classify_hook_command
  // rejects are skipped.
  if (file_starts_with(managed, kManagedHeader).value_or(false)) {
    for (const std::string& line : file_lines(managed)) {
      const auto value = mcp_server_command_value(line);
      if (!value) continue;
      if (auto found = classify_hook_command(*value))
        add_registered_executable(list, "codex", hook_role_text(found->first), found->second);
    }
  }

  // inside tracks whether the lines being read belong to an MCP server table. A matching header
  // opens the section, and the next line starting with '[' after any indentation closes it.
  bool inside = false;
  for (const std::string& line : file_lines(codex_config_path(home))) {
    if (has_mcp_server_table(line)) {
      inside = true;
      continue;
    }
    const auto start = line.find_first_not_of(" \t");
    const std::string_view rest =
        start == std::string::npos ? std::string_view{} : std::string_view(line).substr(start);
    // Blank lines leave inside unchanged. Any other header, including one opening a new table,
    // ends the section, and only a line that has_mcp_server_table matches reopens it.
    if (!inside || rest.starts_with('[')) {
      inside = false;
      continue;
    }
    if (auto value = mcp_server_command_value(line))
      add_registered_executable(list, "codex", "doorway", *value);
  }
  return list;
}

std::vector<std::string> executables_warnings(const ExecutablesCheck& check) {
  std::vector<std::string> warnings;
  // A missing PATH entry and a PATH whose first korvel is another binary give different warnings.
  // Both compare canonical paths.
  if (!check.path_first)
    warnings.emplace_back(
        "no `korvel` is on this PATH; the integrations call the path they are registered with");
  else if (*check.path_first != check.running)
    warnings.push_back("the first `korvel` on this PATH is " + *check.path_first + ", not this one (" +
                       check.running + ")");
  // The package's tool is compared only when it exists, so its absence alone produces no warning.
  if (check.installed && *check.installed != check.running)
    warnings.push_back("this is not the installed package's tool (" + *check.installed + ")");
  for (const RegisteredExecutable& r : check.integrations) {
    const std::string head = r.client + "'s " + r.role + " is registered with " + r.executable;
    // Following links, a target that does not exist is reported as such. Otherwise its canonical
    // path is compared with the running binary's.
    if (!exists_following_links(r.executable))
      warnings.push_back(head + ", which does not exist");
    else if (canonical_exe_path(r.executable) != check.running)
      warnings.push_back(head + ", not with this binary");
  }
  return warnings;
}

ExecutablesCheck check_executables(std::string_view program, const std::filesystem::path& home) {
  ExecutablesCheck check;
  check.running = canonical_exe_path(std::string(program));
  // An unset PATH leaves path_first empty, which produces the no-korvel warning.
  if (const auto path = env_setting("PATH")) check.path_first = first_korvel_on_path(*path);
  const auto package_tool = system_path("/usr/local/bin/korvel");
  // The package tool's path goes through system_path, so a test-seam build looks under its scratch
  // root.
  if (exists_following_links(package_tool.native())) check.installed = canonical_exe_path(package_tool);
  check.integrations = registered_executables(home);
  // The warnings must be computed last, because they read every field filled in above.
  check.warnings = executables_warnings(check);
  return check;
}

Json executables_json(const ExecutablesCheck& check) {
  Json integrations = Json::array();
  for (const RegisteredExecutable& r : check.integrations)
    integrations.push_back({{"client", r.client}, {"executable", r.executable}, {"role", r.role}});
  Json out = Json::object();
  // Fields whose executable was not found become JSON null rather than being left out.
  out["installed"] = check.installed ? Json(*check.installed) : Json(nullptr);
  out["integrations"] = std::move(integrations);
  out["path_first"] = check.path_first ? Json(*check.path_first) : Json(nullptr);
  out["running"] = check.running;
  out["warnings"] = check.warnings;
  return out;
}

}  // namespace korvel
