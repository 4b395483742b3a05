// The command functions the dispatcher calls, one per subcommand, each
// given its command's fields. They live with the subsystem that owns the
// command; src/cli/pending.cpp holds the ones not built yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/identity.hpp"
#include "foundation/error.hpp"

namespace korvel {

using OptText = std::optional<std::string>;
using OptIdentity = std::optional<SessionIdentity>;

// Session commands and client hooks.
Status cmd_join(const OptIdentity& identity, const std::string& channel, const OptText& workspace, bool json);
Status cmd_leave(const OptIdentity& identity, const std::string& channel, const OptText& workspace, bool json);
Status cmd_session_list(bool json);
Status cmd_session_unlink(const std::string& session, const OptText& source, const std::string& channel,
                          const OptText& workspace, bool json);
Status cmd_sync(const OptIdentity& identity, const OptText& channel, bool dry_run, bool json, bool background,
                std::uint64_t delay, std::optional<double> claim_due, bool continuation,
                std::optional<double> claimed_at, const OptText& lifecycle);
Status cmd_status(const OptIdentity& identity, bool json);
Status cmd_open(const OptIdentity& identity, bool json);
Status cmd_mirror_forget(const std::string& channel_id, bool json);
Status cmd_hook_sync(const std::string& target, std::optional<double> min_interval_secs);

// MCP doorway.
Status serve_mcp(const OptText& label, std::optional<std::int32_t> resume_fd);
// The tool surface's identifier: 64 lower-case hex digits.
std::string tool_surface_id();
// True when the text is a handoff document this build can resume from.
bool handoff_resumable(std::string_view text);

// Workspace administration.
Status cmd_login(const OptText& email);
Status cmd_logout();
Status cmd_whoami(bool json);
Status cmd_workspace_create(const std::string& name, bool json);
Status cmd_workspace_list(bool json);
Status cmd_workspace_use(const std::string& name, bool json);
Status cmd_workspace_use_none(bool json);
Status cmd_workspace_members(const OptText& workspace, bool json);
Status cmd_workspace_storage(const OptText& workspace, bool json);
Status cmd_workspace_freeze(const OptText& workspace, bool json);
Status cmd_workspace_unfreeze(const OptText& workspace, bool json);
Status cmd_workspace_export(const OptText& workspace, bool json);
Status cmd_workspace_leave(const OptText& workspace, bool json);
Status cmd_workspace_delete(const OptText& workspace, const std::string& confirm, bool export_, bool dry_run,
                            bool json);
Status cmd_workspace_join(const std::string& token, bool json);
Status cmd_channel_create(const std::string& name, const std::string& intent, const OptText& workspace,
                          bool json);
Status cmd_channel_intent(const std::string& name, const std::string& text, const OptText& workspace,
                          bool json);
Status cmd_channel_list(const OptIdentity& identity, const OptText& workspace, bool archived, bool json);
Status cmd_channel_archive(const std::string& name, const OptText& workspace, bool json);
Status cmd_channel_unarchive(const std::string& name, const OptText& workspace, bool json);
Status cmd_channel_delete(const std::string& name, const std::string& confirm, bool dry_run,
                          const OptText& workspace, bool json);
Status cmd_invite(const OptIdentity& identity, const OptText& email, bool link, bool list, const OptText& revoke,
                  const OptText& workspace, bool json);
Status cmd_accept(const std::string& url_or_token, bool json);
Status cmd_audit(const OptText& workspace, std::uint64_t limit, bool json);

// Client integrations, uninstall and reset.
Status cmd_reset_local(ResetMode mode, const std::string& user, const std::filesystem::path& user_home,
                       const std::filesystem::path& state_home, const std::filesystem::path& journal,
                       const std::string& reset_id);
Status cmd_install(const std::string& target, bool dry_run, bool managed_hook);
Status cmd_uninstall(const std::string& target, bool purge_local);
Status uninstall_all_clients(bool purge_local);
std::vector<std::filesystem::path> product_removal_paths();
Status cmd_uninstall_all(const std::vector<std::filesystem::path>& paths, const OptText& user, bool purge_local,
                         bool dry_run);
Status cmd_install_managed_codex_hook();
// True when either client's hooks under `home` include the identity hook
// (`hook-rewrite`).
bool identity_hook_installed(const std::filesystem::path& home, const std::filesystem::path& state_home);

// Usage metrics and diagnostics.
Status run_engagement(bool json);
Status run_doctor(bool json, const OptText& bundle);
// Reports this version's activation once per signed-in user; never fails.
void record_activation();

}  // namespace korvel
