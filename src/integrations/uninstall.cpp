/*
 * Carries out the uninstall for each named client. A Removal per client runs that client's steps
 * in a fixed order through run_steps. Each step edits or deletes one korvel file once
 * check_client_target accepts the path, and adds a report line only when something changed.
 * uninstall_clients checks a requested purge first and reports the removal to the backend. It then
 * gathers every client's lines, and report_uninstall either purges the state home or records each
 * client as removed before printing the lines. A failing step stops at its file, and the files
 * before it stay changed.
 */
#include "integrations/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>

#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/hook_entries.hpp"
#include "clients/integration_records.hpp"
#include "clients/settings_json.hpp"
#include "foundation/state_home.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/client_file_writer.hpp"
#include "integrations/purge_guard.hpp"
#include "metrics/activation.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/standard_output.hpp"
#include "platform/tree_remove.hpp"
#include "sync/purge.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Each lock wait of the purge.
constexpr std::uint64_t kPurgeWaitSecs = 90;

// True whenever stat succeeds, so a file that exists but cannot be read still counts as present;
// stat follows symlinks, so a dangling link counts as absent.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One client's removal: the target and the report being built.
struct Removal {
  // Borrowed references: a Removal lives only inside uninstall_client, and the target and stream
  // outlive it.
  const UninstallTarget& target;
  std::ostream& out;
  // Lines in the order the steps changed things; uninstall_client moves this vector out as its
  // result.
  std::vector<std::string> report;

  Status rewrite(const fs::path& path, std::string_view text, mode_t fallback) {
    // The target check comes before the write, so a refused path leaves the file as it was.
    if (auto ok = check_client_target(target.home, path); !ok) return ok;
    return write_client_file(path, text, existing_file_mode(path, fallback));
  }

  Status remove_dir(const fs::path& dir) {
    // An absent directory is no work and adds no report line, which keeps reruns quiet.
    if (!exists_as_is(dir)) return {};
    if (auto ok = check_client_target(target.home, dir); !ok) return ok;
    // remove_tree_nofollow's error code becomes the I/O error and ends the step before any report
    // line.
    if (auto ec = remove_tree_nofollow(dir)) return std::unexpected(from_io_error(ec));
    report.push_back("skill " + dir.string());
    return {};
  }

  // The directory removed whole is the parent of the skill path.
  Status claude_skill() { return remove_dir(claude_skill_path(target.home).parent_path()); }
  Status codex_skill() { return remove_dir(codex_skill_path(target.home).parent_path()); }

  // The settings document at path with edit applied, written back when it
  // changed; a missing file is skipped.
  Status edit_settings(const fs::path& path, mode_t fallback, const std::function<Status(Json&)>& edit,
                       std::string line) {
    if (!has_metadata(path)) return {};
    auto document = load_json_object(path);
    if (!document) return std::unexpected(document.error());
    // A copy taken before the edit. An edit that changes nothing leaves the file unwritten and
    // adds no report line.
    const Json before = *document;
    // An edit's error returns before any write.
    if (auto ok = edit(*document); !ok) return ok;
    if (*document == before) return {};
    if (auto ok = rewrite(path, settings_json_text(*document), fallback); !ok) return ok;
    report.push_back(std::move(line));
    return {};
  }

  Status claude_settings() {
    const fs::path path = claude_settings_path(target.home);
    const fs::path mirror = mirror_root(target.state_home);
    // The lambda captures mirror by reference; edit_settings calls it before returning, so the
    // local is still alive.
    return edit_settings(
        path, 0644,
        [&](Json& settings) -> Status {
          // A hooks value of another kind is not korvel's to judge.
          if (auto hooks = settings.find("hooks"); hooks != settings.end() && hooks->is_object())
            if (auto ok = remove_korvel_hooks(*hooks); !ok) return ok;
          // Runs whether or not a hooks object was found, so the mirror permission goes even from
          // a file without hooks.
          remove_mirror_permission(settings, mirror);
          return {};
        },
        "Korvel hooks and the mirror permission in " + path.string());
  }

  Status claude_json() {
    const fs::path path = claude_json_path(target.home);
    return edit_settings(
        path, 0600,
        [](Json& document) -> Status {
          // Only the korvel key goes. Other servers stay, an emptied mcpServers object stays in
          // the file, and an mcpServers of another kind is not touched.
          if (auto servers = document.find("mcpServers"); servers != document.end() && servers->is_object())
            servers->erase("korvel");
          return {};
        },
        "MCP server `korvel` in " + path.string());
  }

  Status codex_hooks() {
    const fs::path path = codex_hooks_path(target.home);
    return edit_settings(
        path, 0644,
        [&](Json& root) -> Status {
          // A legacy root list moves in and stays moved in what is written.
          auto hooks = install_pretooluse_hooks(root, path);
          // An error from install_pretooluse_hooks ends the step before anything is written.
          if (!hooks) return std::unexpected(hooks.error());
          if (auto ok = remove_korvel_hooks(**hooks); !ok) return ok;
          // An emptied hooks value is dropped from the root, unlike the emptied mcpServers in
          // claude_json.
          if ((*hooks)->empty()) root.erase("hooks");
          return {};
        },
        "Korvel hooks in " + path.string());
  }

  Status codex_config() {
    const fs::path path = codex_config_path(target.home);
    if (!has_metadata(path)) return {};
    // A config that cannot be read may still hold korvel's table: the
    // uninstall stops naming it rather than report nothing to remove.
    auto text = read_client_file(path);
    if (!text) return std::unexpected(text.error());
    // An empty optional from read_client_file is no work and adds no report line.
    if (!*text) return {};
    auto edited = remove_codex_mcp_table(**text);
    // Edited as text, not JSON: no edited text from remove_codex_mcp_table means there is no
    // korvel table, which is no work.
    if (!edited) return {};
    // Both the original and the edited text go to check_codex_config_removal before the write; a
    // refusal leaves the file as it was.
    if (auto ok = check_codex_config_removal(path, **text, *edited); !ok) return ok;
    if (auto ok = rewrite(path, *edited, 0600); !ok) return ok;
    report.push_back("MCP server table [mcp_servers.korvel] in " + path.string());
    return {};
  }

  Status codex_rules() {
    const fs::path path = codex_rules_path(target.home);
    auto legacy = file_starts_with(path, kLegacyRulesHeader);
    if (!legacy) return std::unexpected(legacy.error());
    // Only a file that begins with kLegacyRulesHeader is deleted; any other rules file is left
    // alone with no report line.
    if (!*legacy) return {};
    if (auto ok = check_client_target(target.home, path); !ok) return ok;
    // errno is read into the error right after unlink fails, before any other call can change it.
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_to_error());
    report.push_back("rules " + path.string());
    return {};
  }

  Status managed_hooks() {
    // Only cmd_uninstall supplies a managed path; uninstall_all_clients passes none, so this step
    // does nothing there.
    if (!target.managed_requirements) return {};
    const fs::path& path = *target.managed_requirements;
    auto ours = file_starts_with(path, kManagedHeader);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return {};
    // Unlike every other step, a failed delete is no error: the note goes to out, and the step
    // succeeds so the uninstall continues.
    if (::unlink(path.c_str()) == 0) {
      report.push_back("managed hooks " + path.string());
    } else {
      out << "note: the managed Codex hooks in " << path.string() << " stay (" << os_error_text(errno)
          << "); remove that file as an administrator to finish (its first line is Korvel's marker).\n";
    }
    return {};
  }
};

using Step = Status (Removal::*)();

// The steps in order; the first failure ends them.
Status run_steps(Removal& removal, std::initializer_list<Step> steps) {
  // A pointer-to-member call on the one Removal, so every step appends to the same report.
  for (Step step : steps)
    if (auto ok = (removal.*step)(); !ok) return ok;
  return {};
}

// The whole command for the clients, as both forms run it.
Status uninstall_clients(const std::vector<std::string>& clients, bool purge_local,
                         const std::optional<fs::path>& managed) {
  const fs::path home = user_home();
  // An unknown home is refused before anything is checked, sent or changed.
  if (home.empty()) return std::unexpected(CommandError::other("cannot determine the home directory"));
  const fs::path state_home = korvel_home();
  // The purge check comes before the backend report and every file edit, so a refused purge
  // changes nothing.
  if (purge_local)
    if (auto ok = check_uninstall_purge(home, state_home); !ok) return ok;
  // record_removal is best effort: false only means this line is not printed.
  if (record_removal()) standard_output() << "recorded the removal for this installation (signed in)\n";
  const UninstallTarget target{home, state_home, managed};
  std::vector<std::string> report;
  // Clients run one after another. A failing client returns at once, so later clients are not
  // touched and report_uninstall never runs: nothing is purged and no removed state is recorded.
  for (const std::string& client : clients) {
    auto lines = uninstall_client(client, target, standard_output());
    if (!lines) return std::unexpected(lines.error());
    report.insert(report.end(), lines->begin(), lines->end());
  }
  return report_uninstall(state_home, clients, purge_local, std::move(report), standard_output());
}

}  // namespace

Result<std::vector<std::string>> uninstall_client(std::string_view client, const UninstallTarget& target,
                                                  std::ostream& out) {
  Removal removal{target, out, {}};
  Status done;
  // client is compared with the two constants; the empty name that cmd_uninstall passes for a
  // missing target lands in the usage error.
  if (client == kClaudeClient) {
    done = run_steps(removal, {&Removal::claude_settings, &Removal::claude_json, &Removal::claude_skill});
  } else if (client == kCodexClient) {
    done = run_steps(removal, {&Removal::codex_hooks, &Removal::codex_config, &Removal::codex_skill,
                               &Removal::codex_rules, &Removal::managed_hooks});
  } else {
    return std::unexpected(CommandError::usage("Unknown client '" + std::string(client) + "' (expected '" +
                                               std::string(kClaudeClient) + "' or '" +
                                               std::string(kCodexClient) + "')."));
  }
  // On failure the partial report is dropped, although the files before the failing step have
  // already changed.
  if (!done) return std::unexpected(done.error());
  return std::move(removal.report);
}

Status report_uninstall(const fs::path& state_home, const std::vector<std::string>& clients, bool purge_local,
                        std::vector<std::string> report, std::ostream& out) {
  if (purge_local) {
    // A missing state home means no purge and no report line.
    if (exists_as_is(state_home)) {
      auto removed = purge_local_state(state_home, kPurgeWaitSecs);
      if (!removed) return std::unexpected(removed.error());
      // The line is added only when purge_local_state reports that it removed something.
      if (!removed->empty())
        report.push_back(
            "local state " + state_home.string() +
            " (credentials, join records, logs, mirror; the lifecycle authority and lock files stay)");
    }
  } else {
    // Without a purge, each client is recorded as removed; the first failure returns before
    // anything is printed.
    for (const std::string& client : clients)
      if (auto ok = record_integration_state(state_home, client, kStateRemoved); !ok) return ok;
  }
  if (report.empty()) {
    std::string names;
    // Names joined with " or ": clients a and b give "a or b", and a single client gives just its
    // name.
    for (const std::string& client : clients) names += (names.empty() ? "" : " or ") + client;
    out << "Nothing of Korvel's was installed for " << names << ".\n";
  }
  for (const std::string& line : report) out << "removed " << line << "\n";
  return {};
}

Status check_uninstall_purge(const fs::path& home, const fs::path& state_home) {
  if (!exists_as_is(state_home)) return {};
  std::error_code ec;
  // canonical needs the state home to exist and resolves its symlinks; a failure here is an I/O
  // error.
  const fs::path state = fs::canonical(state_home, ec);
  if (ec) return std::unexpected(from_io_error(ec));
  fs::path user = fs::weakly_canonical(home, ec);
  // When home cannot be made weakly canonical, it is used as given.
  if (ec) user = home;
  auto exe = own_executable_path("cannot locate the korvel binary");
  if (!exe) return std::unexpected(exe.error());
  // Only a lifecycle id minted before this process started proves anything.
  auto started = process_start_time(::getpid());
  // When the process start time cannot be read, 0.0 is passed as the start.
  PurgeTarget target{user, state, *exe, started ? static_cast<double>(*started) : 0.0, EmptyHome::Passes};
  // check_purge_target's reason is wrapped into the usage text that the header gives.
  if (auto ok = check_purge_target(target); !ok)
    return std::unexpected(CommandError::usage("refusing to purge " + state_home.string() + ": " +
                                               ok.error().text() + "; nothing was removed."));
  return {};
}

Status cmd_uninstall(const cmd::Uninstall& command) {
  // A missing target becomes the empty name, which uninstall_client refuses as unknown.
  const std::string client = command.target.value_or("");
  if (auto ok = uninstall_clients({client}, command.purge_local, managed_requirements_path()); !ok) return ok;
  // The hint about keeping local state is printed only after a successful run without a purge.
  if (!command.purge_local)
    standard_output() << "Local state stays (credentials, join records, logs, mirror under "
                      << korvel_home().string() << "); `korvel uninstall " << client
                      << " --purge-local` removes it too.\n";
  return {};
}

Status uninstall_all_clients(const cmd::Uninstall& command) {
  // Both clients in a fixed order, kClaudeClient first, so a failure in it leaves the Codex files
  // untouched.
  return uninstall_clients({std::string(kClaudeClient), std::string(kCodexClient)}, command.purge_local,
                           std::nullopt);
}

}  // namespace korvel
