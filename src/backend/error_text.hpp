// Error texts of refused backend answers, the status mapping shared by the
// PostgREST calls, and the failure record of transfer bookkeeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// The last failure of a transfer, as transfer records keep it.
struct FaultRecord {
  std::string cls;
  std::optional<std::string> code;
  std::string message;
  std::uint64_t at_unix = 0;
};

// "{message} (HTTP {status}){suffix}" from a JSON error body, where the
// suffix is " [code X]" or " [error X]" for an identifier-like code;
// "request failed (HTTP {status})" when the body carries no message.
std::string error_message_from_body(std::uint16_t status, std::string_view body);

// The error for a refused status (300 and above): Denied for 401/403,
// Transfer http/429 and http/503, Api otherwise.
CommandError status_error(std::uint16_t status, std::string_view body);

// The classified failure record of any error, with the message's first line.
FaultRecord describe_api_error(const CommandError& error, std::uint64_t at_unix);

}  // namespace korvel
