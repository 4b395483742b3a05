/*
 * Turns failures into an ErrorClass, a class word plus an optional code. classify_error picks the
 * class from a CommandError's kind, passing Api errors to classify_cause, which reads the ApiCause
 * fields the error's builder set. classify_error_text instead scans a stored message for markers
 * such as "network error", "[code …]", "[error …]" and "(HTTP n)", in that order, so the first
 * marker that matches decides. Codes pass through the error_class_detail helpers, which keep only
 * well-formed RPC codes, listed storage codes and statuses in 100–599. error_class_name maps a
 * stored class text back onto the known words.
 */
#include "foundation/error_class.hpp"

#include <array>

namespace korvel {
namespace error_class_detail {
namespace {

// Storage codes kept as they are; any other code after "[error " becomes "other". The match is
// exact and case-sensitive, which is why both the CamelCase and the snake_case spellings appear as
// separate entries.
constexpr std::array<std::string_view, 42> kStorageCodes = {
    "NoSuchBucket",
    "NoSuchKey",
    "NoSuchUpload",
    "InvalidJWT",
    "InvalidRequest",
    "TenantNotFound",
    "EntityTooLarge",
    "InternalError",
    "ResourceAlreadyExists",
    "InvalidBucketName",
    "InvalidKey",
    "InvalidRange",
    "InvalidMimeType",
    "InvalidUploadId",
    "KeyAlreadyExists",
    "BucketAlreadyExists",
    "DatabaseTimeout",
    "InvalidSignature",
    "SignatureDoesNotMatch",
    "AccessDenied",
    "ResourceLocked",
    "DatabaseError",
    "MissingContentLength",
    "MissingParameter",
    "InvalidUploadSignature",
    "LockTimeout",
    "S3Error",
    "S3InvalidAccessKeyId",
    "S3MaximumCredentialsLimit",
    "InvalidChecksum",
    "MissingPart",
    "SlowDown",
    "TusError",
    "Aborted",
    "not_found",
    "invalid_jwt",
    "invalid_request",
    "invalid_signature",
    "invalid_mime_type",
    "payload_too_large",
    "unauthorized",
    "other",
};

}  // namespace

// Takes the text after the first occurrence of marker up to the next ']'; e.g. marker "[code " in
// "failed [code 42501] x" gives "42501". A missing marker, a missing ']' or a candidate that
// is_code_word rejects gives nullopt, and later occurrences of the marker are never tried.
std::optional<std::string> extract_bracket_code(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view candidate = rest.substr(0, close);
  if (!is_code_word(candidate)) return std::nullopt;
  return std::string(candidate);
}

// Keeps a code only in two shapes: exactly five characters, each an uppercase ASCII letter or a
// digit (e.g. "42501" or "P0001"), or "PGRST" followed by exactly three digits (e.g. "PGRST116").
// Anything else, such as lowercase letters or six characters, gives nullopt, so the class stays
// "rpc" with no code.
std::optional<std::string> normalize_rpc_code(std::string_view code) {
  auto upper_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code.size() == 5) {
    for (char c : code)
      if (!upper_or_digit(c)) return std::nullopt;
    return std::string(code);
  }
  if (code.size() == 8 && code.starts_with("PGRST") && digit(code[5]) && digit(code[6]) && digit(code[7]))
    return std::string(code);
  return std::nullopt;
}

// Linear scan over kStorageCodes; an unknown code is not dropped but reported as "other".
std::string normalize_storage_code(std::string_view code) {
  for (std::string_view known : kStorageCodes)
    if (known == code) return std::string(code);
  return "other";
}

// Reads the number inside the first "(HTTP …)" of text; one leading '+' is allowed, e.g. "request
// failed (HTTP 404)" gives 404. Empty digits or any non-digit give nullopt. The range check runs
// after every digit, so the uint32 accumulator cannot overflow: "(HTTP 70000)" stops at the fifth
// digit.
std::optional<std::uint16_t> find_http_status(std::string_view text) {
  constexpr std::string_view kMarker = "(HTTP ";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, close);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Only statuses in 100–599 become a code: 404 gives "404", while 0 or 600 give nullopt.
std::optional<std::string> status_code_text(std::uint16_t status) {
  if (status < 100 || status > 599) return std::nullopt;
  return std::to_string(status);
}

}  // namespace error_class_detail

using namespace error_class_detail;

namespace {

// Plain substring tests, so "timed out" or "timeout" anywhere in the message counts, even inside a
// longer word.
bool mentions_timeout(std::string_view text) {
  return text.find("timed out") != std::string_view::npos || text.find("timeout") != std::string_view::npos;
}

// An Api error's class, from what its builder knew of the exchange.
ErrorClass classify_cause(const ApiCause& cause) {
  // Network failures outrank every other field: a timed-out exchange is "timeout", any other
  // network failure is "network", and neither has a code.
  if (cause.network != ApiCause::Network::None)
    return {cause.network == ApiCause::Network::TimedOut ? "timeout" : "network", std::nullopt};
  // The member the cause recorded picks "rpc" or "storage", and its code is normalized the way the
  // text path normalizes bracketed codes. Only with neither member does the HTTP status decide;
  // unlike classify_error_text, a 401 or 403 here stays "http".
  if (cause.member == ApiCause::Member::Code) return {"rpc", normalize_rpc_code(cause.code)};
  if (cause.member == ApiCause::Member::Error) return {"storage", normalize_storage_code(cause.code)};
  if (cause.http_status) return {"http", status_code_text(*cause.http_status)};
  return {"other", std::nullopt};
}

}  // namespace

// Tests run in a fixed order and the first hit decides, e.g. "network error: timed out (HTTP 504)"
// is "timeout", never "http". A status of 401 or 403 becomes "denied" with the status as its code;
// other statuses give "http". Messages starting with "read ", "materialize " or "state:" are
// "local_io"; anything else is "other".
ErrorClass classify_error_text(std::string_view text) {
  if (text.find("network error") != std::string_view::npos)
    return {mentions_timeout(text) ? "timeout" : "network", std::nullopt};
  // When extract_bracket_code rejects an "[code " marker, the message falls through to the next
  // test rather than becoming "rpc".
  if (auto code = extract_bracket_code(text, "[code ")) return {"rpc", normalize_rpc_code(*code)};
  if (auto code = extract_bracket_code(text, "[error ")) return {"storage", normalize_storage_code(*code)};
  if (auto status = find_http_status(text)) {
    if (*status == 401 || *status == 403) return {"denied", std::to_string(*status)};
    return {"http", status_code_text(*status)};
  }
  if (text.starts_with("read ") || text.starts_with("materialize ") || text.starts_with("state:"))
    return {"local_io", std::nullopt};
  return {"other", std::nullopt};
}

// Each ErrorKind maps straight to a class. Only Api inspects the cause's fields, and only Transfer
// carries a class already stored in its fault. Usage and Auth both give "other"; Denied keeps its
// HTTP status as the code when that status lies in 100–599.
ErrorClass classify_error(const CommandError& error) {
  switch (error.kind) {
    case ErrorKind::Usage:
    case ErrorKind::Auth:
      return {"other", std::nullopt};
    case ErrorKind::Api:
      return classify_cause(error.cause);
    case ErrorKind::Denied: {
      const auto& status = error.cause.http_status;
      return {"denied", status ? status_code_text(*status) : std::nullopt};
    }
    case ErrorKind::NotLoggedIn:
      return {"not_logged_in", std::nullopt};
    case ErrorKind::Transfer:
      return {error.fault.cls, error.fault.code};
    case ErrorKind::Other:
      return {"local_io", std::nullopt};
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case returns.
  return {"other", std::nullopt};
}

// Returns a view of the kKnown entry rather than of text, so the result stays valid after text's
// storage is gone. Any unlisted word, "other" included, maps to the literal "other".
std::string_view error_class_name(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "network", "timeout", "rpc", "storage", "denied", "http", "not_logged_in", "local_io", "none"};
  for (std::string_view known : kKnown)
    if (known == text) return known;
  return "other";
}

}  // namespace korvel
