/*
 * Quotes the command name into an "other" CommandError and returns it as the unexpected half of a
 * result.
 */
#include "cli/pending.hpp"

#include <string>

namespace korvel {
std::unexpected<CommandError> not_built(std::string_view command) {
  return std::unexpected(
      CommandError::other("'" + std::string(command) + "' is not available in this build yet"));
}

}  // namespace korvel
