// The XML replies of the S3 protocol, and S3 error replies as errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

struct CreateMultipartResult {
  std::string upload_id;
};

struct ListPartsPart {
  std::uint32_t part_number = 0;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> size;
};

struct ListPartsResult {
  std::vector<ListPartsPart> parts;
  std::optional<bool> is_truncated;
  std::optional<std::uint32_t> next_part_number_marker;
};

struct CompleteMultipartResult {
  std::string etag;
};

struct S3ErrorResult {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// Readers: "duplicate field `X`", "missing field `X`", "the reply holds
// a document type declaration" or "... an entity reference" (one XML does
// not predefine), or the XML parser's or a number's own error.
[[nodiscard]] std::expected<CreateMultipartResult, std::string> parse_create_multipart(std::string_view xml);
[[nodiscard]] std::expected<ListPartsResult, std::string> parse_list_parts(std::string_view xml);
[[nodiscard]] std::expected<CompleteMultipartResult, std::string> parse_complete_multipart(
    std::string_view xml);
[[nodiscard]] std::expected<S3ErrorResult, std::string> parse_s3_error(std::string_view xml);

// "S3 request failed (HTTP {status})[: {Message}][ [error {Code}]]" mapped:
// 401/403 Denied, 429/503 http faults, NoSuchUpload, InvalidRange and
// EntityTooLarge storage faults, else Api. Each carries the status and an
// identifier-like Code as its cause.
CommandError s3_error_fault(std::uint16_t status, std::string_view body);

}  // namespace korvel
