// The program's error values: Fault (a classified failure) and
// CommandError (what every command and foundation operation returns).
#pragma once

#include <cstdint>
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

// What the place that built a backend error knew of the exchange, so that
// the error's class comes from these fields and never from its text.
struct ApiCause {
  // The exchange got no answer: it failed, or it ran out of time.
  enum class Network { None, Failed, TimedOut };
  // The member of a refused answer's body that held its code: "code" (a
  // database or REST code, shown " [code X]") or "error" (a storage code,
  // shown " [error X]").
  enum class Member { None, Code, Error };

  std::optional<std::uint16_t> http_status;  // the refused answer's status
  Member member = Member::None;
  std::string code;  // identifier-like (is_code_word) when member is not None
  Network network = Network::None;

  // A refused answer: its status, and the body's code when that is
  // identifier-like (any other code is no code).
  static ApiCause refused(std::uint16_t status, Member member = Member::None, std::string_view code = {});
  bool operator==(const ApiCause&) const = default;
};

// True for 1 to 40 bytes of ASCII letters, digits and "_": the only codes
// that error texts show and classes carry.
bool is_code_word(std::string_view text);

enum class ErrorKind { Usage, Api, Auth, Denied, NotLoggedIn, Transfer, Other };

struct CommandError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // unused for Transfer, whose text is fault.message
  Fault fault;          // only for Transfer
  ApiCause cause;       // for Api and Denied, and a Transfer built from a refused answer

  static CommandError usage(std::string m) { return {ErrorKind::Usage, std::move(m), {}, {}}; }
  static CommandError api(std::string m, ApiCause c = {}) {
    return {ErrorKind::Api, std::move(m), {}, std::move(c)};
  }
  static CommandError auth(std::string m) { return {ErrorKind::Auth, std::move(m), {}, {}}; }
  static CommandError denied(std::string m, ApiCause c = {}) {
    return {ErrorKind::Denied, std::move(m), {}, std::move(c)};
  }
  static CommandError not_logged_in(std::string m) { return {ErrorKind::NotLoggedIn, std::move(m), {}, {}}; }
  static CommandError other(std::string m) { return {ErrorKind::Other, std::move(m), {}, {}}; }
  static CommandError transfer(Fault f, ApiCause c = {}) {
    return {ErrorKind::Transfer, {}, std::move(f), std::move(c)};
  }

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
// becomes Api. The cause stays.
CommandError with_context(const CommandError& error, std::string_view text);

// The cause that an Api error built from this error's text carries on: its
// own, with a "network" or "timeout" fault (an exchange that got no
// answer) as that network failure.
ApiCause cause_of(const CommandError& error);

// True for a Transfer fault of that class and code.
bool fault_is(const CommandError& error, std::string_view cls, std::string_view code);

}  // namespace korvel
