// The program's error values: Fault (a classified failure) and
// CommandError (what every command and foundation operation returns).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvel {

// A classified failure: a message for people plus a class word and an
// optional code word for code, records and usage events.
struct Fault {
  std::string message;
  std::string cls;                  // "network", "rpc", "storage", "http", "denied", "local_io", ...
  std::optional<std::string> code;  // "timeout", "permission", "disk_full", ...
};

enum class ErrorKind { Usage, Api, Auth, Denied, NotLoggedIn, Transfer, Other };

struct CommandError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // unused for Transfer, whose text is fault.message
  Fault fault;          // only for Transfer

  static CommandError usage(std::string m) { return {ErrorKind::Usage, std::move(m), {}}; }
  static CommandError api(std::string m) { return {ErrorKind::Api, std::move(m), {}}; }
  static CommandError auth(std::string m) { return {ErrorKind::Auth, std::move(m), {}}; }
  static CommandError denied(std::string m) { return {ErrorKind::Denied, std::move(m), {}}; }
  static CommandError not_logged_in(std::string m) { return {ErrorKind::NotLoggedIn, std::move(m), {}}; }
  static CommandError other(std::string m) { return {ErrorKind::Other, std::move(m), {}}; }
  static CommandError transfer(Fault f) { return {ErrorKind::Transfer, {}, std::move(f)}; }

  // The text shown to people: the message alone, never class or code.
  const std::string& text() const { return kind == ErrorKind::Transfer ? fault.message : message; }
  // "usage", "api", "auth", "denied", "not_logged_in", "transfer", "other".
  std::string_view outcome_label() const;
  // 2 for NotLoggedIn, 1 for everything else.
  int exit_status() const { return kind == ErrorKind::NotLoggedIn ? 2 : 1; }
};

// std::expected that the compiler will not let a caller drop: a failure
// ignored by accident is a failure reported as success. Where dropping is
// right, say so with a (void) cast and a comment.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Expected() = default;
  // Takes over a plain std::expected, e.g. one a library helper returned.
  Expected(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}
};

template <typename T>
using Result = Expected<T, CommandError>;
using Status = Expected<void, CommandError>;

inline constexpr std::string_view kOutcomeOk = "ok";

// A Usage error as a failed result, for `return refuse("…");`.
inline std::unexpected<CommandError> refuse(std::string_view text) {
  return std::unexpected(CommandError::usage(std::string(text)));
}

// A failed local file operation as a CommandError: EPERM/EACCES become a
// Transfer with a local_io/permission fault, ENOSPC/EDQUOT local_io/disk_full,
// anything else Other. The message is the system's description followed by
// " (os error N)".
CommandError io_error_to_error(int errnum);
CommandError io_error_to_error(const std::error_code& ec);
// The same mapping for an error handed over by value.
inline CommandError from_io_error(std::error_code ec) { return io_error_to_error(ec); }
// The same for the calling thread's errno.
CommandError errno_to_error();

// The error with "{text}: " in front of its message. Transfer keeps its
// class and code, Denied and NotLoggedIn their kind; every other kind
// becomes Api.
CommandError with_context(const CommandError& error, std::string_view text);

// True for a Transfer fault of that class and code.
bool fault_is(const CommandError& error, std::string_view cls, std::string_view code);

}  // namespace korvel
