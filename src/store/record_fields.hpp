// Field readers shared by the store records: lenient ones for backend
// replies (a missing key or another type gives the default) and strict
// ones for the program's own records (a wrong type is an error).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.hpp"

// Early returns inside record readers: FIELD_TAKE assigns a field's value or
// returns its error; FIELD_CHECK only returns the error.
#define FIELD_TAKE(target, expr)                         \
  do {                                                   \
    auto taken_ = (expr);                                \
    if (!taken_) return std::unexpected(taken_.error()); \
    target = std::move(*taken_);                         \
  } while (0)
#define FIELD_CHECK(expr)                                    \
  do {                                                       \
    auto checked_ = (expr);                                  \
    if (!checked_) return std::unexpected(checked_.error()); \
  } while (0)

namespace korvel::fields {

// Lenient reply fields.
std::string text(const Json& object, std::string_view key);
// A non-negative integer, else 0 (3.0 and -1 read as 0).
std::uint64_t u64(const Json& object, std::string_view key);
// Any JSON number, else 0.0.
double f64(const Json& object, std::string_view key);
// True only for JSON true.
bool flag(const Json& object, std::string_view key);

// Strict record fields. The error text names the field.
using FieldError = std::string;
template <typename T>
using Field = std::expected<T, FieldError>;

// Required (missing is "missing field `key`") or with a default.
Field<std::uint64_t> req_u64(const Json& object, std::string_view key);
Field<std::uint64_t> opt_u64(const Json& object, std::string_view key, std::uint64_t fallback);
Field<std::uint32_t> req_u32(const Json& object, std::string_view key);
Field<std::uint32_t> opt_u32(const Json& object, std::string_view key, std::uint32_t fallback);
Field<double> req_f64(const Json& object, std::string_view key);
Field<double> opt_f64(const Json& object, std::string_view key, double fallback);
Field<std::string> req_text(const Json& object, std::string_view key);
Field<std::string> opt_text(const Json& object, std::string_view key, std::string_view fallback);
// Absent or null gives nullopt.
Field<std::optional<std::string>> nullable_text(const Json& object, std::string_view key);
Field<std::optional<std::uint64_t>> nullable_u64(const Json& object, std::string_view key);
Field<bool> opt_bool(const Json& object, std::string_view key, bool fallback);
// The array under key (required); "invalid type" for anything else.
Field<const Json*> req_array(const Json& object, std::string_view key);
// An object, else "invalid type: expected struct {what}".
std::expected<void, FieldError> need_object(const Json& value, std::string_view what);
// The array under key, or nullptr when absent.
Field<const Json*> opt_array(const Json& object, std::string_view key);

// Each element of an array (nullptr: none) through a reader, stopping at
// the first error; the error type is the reader's.
template <typename T, typename F, typename E = typename std::invoke_result_t<F, const Json&>::error_type>
std::expected<std::vector<T>, E> parse_list(const Json* array, F parse) {
  std::vector<T> out;
  if (!array) return out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    auto item = parse(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace korvel::fields
