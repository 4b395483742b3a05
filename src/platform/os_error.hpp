// The system's description of an error number.
#pragma once

#include <string>

namespace korvel {

// "<strerror> (os error N)".
std::string os_error_text(int errnum);

}  // namespace korvel
