/*
 * Formats an error number as the system's text plus the number itself.
 */
#include "platform/os_error.hpp"

#include <cstring>

namespace korvel {

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace korvel
