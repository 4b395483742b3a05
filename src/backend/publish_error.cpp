/*
 * Turns an API error that carries a backend code into a classified error by looking the code up in
 * a fixed table; an error whose cause is not a code, or whose code is not in the table, comes back
 * as it was.
 */
#include "backend/publish_error.hpp"

#include <string>
#include <string_view>

namespace korvel {

namespace {

struct StoreCode {
  std::string_view code;   // as the answer's body gave it
  std::string_view fault;  // empty: Denied
};

// An empty fault makes the code a Denied error; any other becomes a Transfer fault of kind rpc
// with that fault code, keeping the original cause.
constexpr StoreCode kStoreCodes[] = {
    {"PL001", "client_too_old"},  {"PL002", "generation_conflict"},
    {"PL003", "layout_rejected"}, {"PL004", "PL004"},
    {"PL005", "PL005"},           {"55000", ""},
};

}  // namespace

CommandError classify_publish_error(CommandError error) {
  if (error.cause.member != ApiCause::Member::Code) return error;
  for (const auto& m : kStoreCodes) {
    if (error.cause.code != m.code) continue;
    const std::string text = error.text();
    if (m.fault.empty()) return CommandError::denied(text, error.cause);
    std::string message = text;
    // Only client_too_old gets a rewritten message, with the original text kept in parentheses.
    if (m.fault == "client_too_old")
      message = "this Korvel is too old to publish; install the current version (" + text + ")";
    return CommandError::transfer(Fault{std::move(message), "rpc", std::string(m.fault)}, error.cause);
  }
  return error;
}

}  // namespace korvel
