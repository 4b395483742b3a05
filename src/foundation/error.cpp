/*
 * Turns error kinds into labels, maps OS errors onto CommandError kinds, adds context to messages,
 * and derives network causes from transfer faults.
 */
#include "foundation/error.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace korvel {

std::string_view CommandError::outcome_label() const {
  switch (kind) {
    case ErrorKind::Usage:
      return "usage";
    case ErrorKind::Api:
      return "api";
    case ErrorKind::Auth:
      return "auth";
    case ErrorKind::Denied:
      return "denied";
    case ErrorKind::NotLoggedIn:
      return "not_logged_in";
    case ErrorKind::Transfer:
      return "transfer";
    case ErrorKind::Other:
      return "other";
  }
  // Reached only for a kind value outside the listed cases.
  return "other";
}

ApiCause ApiCause::refused(std::uint16_t status, Member member, std::string_view code) {
  ApiCause cause;
  cause.http_status = status;
  // Member and code are kept only together, and only for a valid code word. refused(404, member,
  // "not found") keeps just the status because of the space.
  if (member != Member::None && is_code_word(code)) {
    cause.member = member;
    cause.code = std::string(code);
  }
  return cause;
}

bool is_code_word(std::string_view text) {
  // One to 40 ASCII letters, digits or underscores: "rate_limited" passes, while "" or a
  // 41-character word fails.
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

CommandError io_error_to_error(int errnum) {
  std::string message = os_error_text(errnum);
  if (errnum == EPERM || errnum == EACCES)
    return CommandError::transfer({std::move(message), "local_io", "permission"});
  if (errnum == ENOSPC || errnum == EDQUOT)
    return CommandError::transfer({std::move(message), "local_io", "disk_full"});
  return CommandError::other(std::move(message));
}

CommandError io_error_to_error(const std::error_code& ec) {
  // Codes that carry an OS number take the errno path so both overloads classify alike; other
  // codes are checked against portable errc conditions.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io_error_to_error(ec.value());
  // An error without an OS number: its own text, classified by its kind.
  std::string message = ec.message();
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return CommandError::transfer({std::move(message), "local_io", "permission"});
  if (ec == std::errc::no_space_on_device)
    return CommandError::transfer({std::move(message), "local_io", "disk_full"});
  return CommandError::other(std::move(message));
}

// Must be called right after the failing call, before anything else can overwrite errno.
CommandError errno_to_error() { return io_error_to_error(errno); }

CommandError with_context(const CommandError& error, std::string_view text) {
  std::string message = std::string(text) + ": " + error.text();
  switch (error.kind) {
    case ErrorKind::Transfer:
      return CommandError::transfer({std::move(message), error.fault.cls, error.fault.code}, error.cause);
    case ErrorKind::Denied:
      return CommandError::denied(std::move(message), error.cause);
    case ErrorKind::NotLoggedIn:
      return CommandError::not_logged_in(std::move(message));
    default:
      return CommandError::api(std::move(message), error.cause);
  }
}

ApiCause cause_of(const CommandError& error) {
  ApiCause cause = error.cause;
  // Fills the network cause only when none was set and the fault class is "timeout" or "network";
  // a cause that was set explicitly wins.
  if (error.kind == ErrorKind::Transfer && cause.network == ApiCause::Network::None) {
    if (error.fault.cls == "timeout") cause.network = ApiCause::Network::TimedOut;
    if (error.fault.cls == "network") cause.network = ApiCause::Network::Failed;
  }
  return cause;
}

bool fault_is(const CommandError& error, std::string_view cls, std::string_view code) {
  // An absent fault code never equals any given code, and errors other than Transfer are always
  // false.
  return error.kind == ErrorKind::Transfer && error.fault.cls == cls && error.fault.code == code;
}

}  // namespace korvel
