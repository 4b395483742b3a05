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
  return "other";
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

CommandError errno_to_error() { return io_error_to_error(errno); }

CommandError with_context(const CommandError& error, std::string_view text) {
  std::string message = std::string(text) + ": " + error.text();
  switch (error.kind) {
    case ErrorKind::Transfer:
      return CommandError::transfer({std::move(message), error.fault.cls, error.fault.code});
    case ErrorKind::Denied:
      return CommandError::denied(std::move(message));
    case ErrorKind::NotLoggedIn:
      return CommandError::not_logged_in(std::move(message));
    default:
      return CommandError::api(std::move(message));
  }
}

bool fault_is(const CommandError& error, std::string_view cls, std::string_view code) {
  return error.kind == ErrorKind::Transfer && error.fault.cls == cls && error.fault.code == code;
}

}  // namespace korvel
