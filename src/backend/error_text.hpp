// Error texts of refused backend answers and the status mapping shared by
// the PostgREST calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// "{message} (HTTP {status}){suffix}": the one form of every refused
// answer's error text. The message and the suffix may carry the server's
// words, so both pass display_text: no control character, a line break
// included, reaches the error line from them.
std::string http_error_text(std::string_view message, std::uint16_t status, std::string_view suffix = {});

// A refused answer read once: its error text and the cause that the text
// shows (the status, and the code of the suffix when there is one).
struct Refusal {
  std::string message;
  ApiCause cause;
};

// "{message} (HTTP {status}){suffix}" from a JSON error body, where the
// suffix is " [code X]" or " [error X]" for an identifier-like code;
// "request failed (HTTP {status})" when the body carries no message.
Refusal read_refusal(std::uint16_t status, std::string_view body);

// Denied with the refused answer's text and cause, whatever its status.
CommandError denied_error(std::uint16_t status, std::string_view body);

// The error for a refused status (300 and above): Denied for 401/403,
// Transfer http/429 and http/503, Api otherwise; each carries its cause.
CommandError status_error(std::uint16_t status, std::string_view body);

}  // namespace korvel
