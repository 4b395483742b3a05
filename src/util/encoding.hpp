// Text encodings: base64, base64url and URL percent-encoding.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::encoding {

std::string base64(std::string_view bytes);
// URL-safe alphabet, no padding.
std::string base64url(std::string_view bytes);
// Accepts the standard alphabet with padding; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet with canonical "=" padding only: a length that is a
// multiple of four, padding only at the end, no bits set past the data.
// The error says what was wrong and where.
[[nodiscard]] std::expected<std::string, std::string> base64_decode_canonical(std::string_view text);

// Percent-encodes every byte outside the unreserved set A-Z a-z 0-9 - . _ ~
// (upper-case hex digits).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and *-._ unchanged, a
// space as '+', every other byte as %XX (upper-case hex digits).
std::string form_urlencode(std::string_view text);
// What a '+' stands for: itself, or a space (form encoding).
enum class Plus { AsIs, Space };
// Decodes %XX escapes, and '+' as plus says.
std::string percent_decode(std::string_view text, Plus plus = Plus::AsIs);

}  // namespace korvel::encoding
