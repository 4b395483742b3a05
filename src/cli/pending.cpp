// Command functions whose subsystems are not built yet. Each one fails
// plainly; a subsystem deletes its entries here when it provides them.
#include <string>

#include "admin/account.hpp"
#include "cli/handlers.hpp"

namespace korvel {
namespace {

std::unexpected<CommandError> not_built(const char* command) {
  return std::unexpected(CommandError::other("'" + std::string(command) + "' is not available in this build yet"));
}

}  // namespace

Status cmd_join(const OptIdentity&, const std::string&, const OptText&, bool) { return not_built("join"); }
Status cmd_leave(const OptIdentity&, const std::string&, const OptText&, bool) { return not_built("leave"); }
Status cmd_session_list(bool) { return not_built("session list"); }
Status cmd_session_unlink(const std::string&, const OptText&, const std::string&, const OptText&, bool) {
  return not_built("session unlink");
}
Status cmd_sync(const OptIdentity&, const OptText&, bool, bool, bool, std::uint64_t, std::optional<double>, bool,
                std::optional<double>, const OptText&) {
  return not_built("sync");
}
Status cmd_status(const OptIdentity&, bool) { return not_built("status"); }
Status cmd_open(const OptIdentity&, bool) { return not_built("open"); }
Status cmd_mirror_forget(const std::string&, bool) { return not_built("mirror forget"); }
Status cmd_hook_sync(const std::string&, std::optional<double>) { return not_built("hook-sync"); }

Status serve_mcp(const OptText&, std::optional<std::int32_t>) { return not_built("mcp"); }
std::string tool_surface_id() { return std::string(64, '0'); }
bool handoff_resumable(std::string_view) { return false; }

Status cmd_workspace_members(const OptText&, bool) { return not_built("workspace members"); }
Status cmd_workspace_storage(const OptText&, bool) { return not_built("workspace storage"); }
Status cmd_workspace_freeze(const OptText&, bool) { return not_built("workspace freeze"); }
Status cmd_workspace_unfreeze(const OptText&, bool) { return not_built("workspace unfreeze"); }
Status cmd_workspace_export(const OptText&, bool) { return not_built("workspace export"); }
Status cmd_workspace_leave(const OptText&, bool) { return not_built("workspace leave"); }
Status cmd_workspace_delete(const OptText&, const std::string&, bool, bool, bool) {
  return not_built("workspace delete");
}
Status cmd_workspace_join(const std::string&, bool) { return not_built("workspace join"); }
Status cmd_channel_create(const std::string&, const std::string&, const OptText&, bool) {
  return not_built("channel create");
}
Status cmd_channel_intent(const std::string&, const std::string&, const OptText&, bool) {
  return not_built("channel intent");
}
Status cmd_channel_list(const OptIdentity&, const OptText&, bool, bool) { return not_built("channel list"); }
Status cmd_channel_archive(const std::string&, const OptText&, bool) { return not_built("channel archive"); }
Status cmd_channel_unarchive(const std::string&, const OptText&, bool) { return not_built("channel unarchive"); }
Status cmd_channel_delete(const std::string&, const std::string&, bool, const OptText&, bool) {
  return not_built("channel delete");
}
Status cmd_invite(const OptIdentity&, const OptText&, bool, bool, const OptText&, const OptText&, bool) {
  return not_built("invite");
}
Status cmd_accept(const std::string&, bool) { return not_built("accept"); }
Status cmd_audit(const OptText&, std::uint64_t, bool) { return not_built("audit"); }

Status cmd_reset_local(ResetMode, const std::string&, const std::filesystem::path&, const std::filesystem::path&,
                       const std::filesystem::path&, const std::string&) {
  return not_built("reset-local");
}
Status cmd_install(const std::string&, bool, bool) { return not_built("install"); }
Status cmd_uninstall(const std::string&, bool) { return not_built("uninstall"); }
Status uninstall_all_clients(bool) { return not_built("uninstall --all"); }
std::vector<std::filesystem::path> product_removal_paths() { return {}; }
Status cmd_uninstall_all(const std::vector<std::filesystem::path>&, const OptText&, bool, bool) {
  return not_built("uninstall --all");
}
Status cmd_install_managed_codex_hook() { return not_built("install-managed-codex-hook"); }
bool identity_hook_installed(const std::filesystem::path&, const std::filesystem::path&) { return false; }

Status run_engagement(bool) { return not_built("engagement"); }
Status run_doctor(bool, const OptText&) { return not_built("doctor"); }
void record_activation() {}

// The hook-sync records arrive with their own subsystem.
std::uint32_t reopen_publication(const std::filesystem::path&) { return 0; }

}  // namespace korvel
