// Failure classes: the short class word and optional code that logs,
// health records and usage events use to describe an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

struct ErrorClass {
  std::string cls;
  std::optional<std::string> code;

  bool operator==(const ErrorClass&) const = default;
};

// Classifies a command's error by its variant and what its builder knew
// (the Fault of a Transfer, the ApiCause of Api and Denied); never by its text.
ErrorClass classify_error(const CommandError& error);
// Classifies a bare message text, as read back from records and reports
// that keep no class of their own.
ErrorClass classify_error_text(std::string_view text);
// Maps a stored class text back to a known class word ("other" if unknown).
std::string_view error_class_name(std::string_view text);

namespace error_class_detail {
std::optional<std::string> extract_bracket_code(std::string_view text, std::string_view marker);
std::optional<std::string> normalize_rpc_code(std::string_view code);
std::string normalize_storage_code(std::string_view code);
std::optional<std::uint16_t> find_http_status(std::string_view text);
std::optional<std::string> status_code_text(std::uint16_t status);
}  // namespace error_class_detail

}  // namespace korvel
