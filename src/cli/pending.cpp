#include "cli/pending.hpp"

#include <string>

namespace korvel {
std::unexpected<CommandError> not_built(std::string_view command) {
  return std::unexpected(
      CommandError::other("'" + std::string(command) + "' is not available in this build yet"));
}

Status cmd_hook_sync(const cmd::HookSync&) { return not_built("hook-sync"); }

Status run_doctor(const cmd::Doctor&) { return not_built("doctor"); }

}  // namespace korvel
