#include "cli/pending.hpp"

#include <string>

namespace korvel {
std::unexpected<CommandError> not_built(std::string_view command) {
  return std::unexpected(
      CommandError::other("'" + std::string(command) + "' is not available in this build yet"));
}

Status cmd_join(const cmd::Join&, const OptIdentity&) { return not_built("join"); }
Status cmd_leave(const cmd::Leave&, const OptIdentity&) { return not_built("leave"); }
Status cmd_session_list(const session_cmd::List&) { return not_built("session list"); }
Status cmd_session_unlink(const session_cmd::Unlink&) { return not_built("session unlink"); }
Status cmd_status(const cmd::Status&, const OptIdentity&) { return not_built("status"); }
Status cmd_open(const cmd::Open&, const OptIdentity&) { return not_built("open"); }
Status cmd_mirror_forget(const mirror_cmd::Forget&) { return not_built("mirror forget"); }
Status cmd_hook_sync(const cmd::HookSync&) { return not_built("hook-sync"); }

Status serve_mcp(const cmd::Mcp&) { return not_built("mcp"); }

Status cmd_reset_local(const cmd::ResetLocal&) { return not_built("reset-local"); }

Status run_doctor(const cmd::Doctor&) { return not_built("doctor"); }

}  // namespace korvel
