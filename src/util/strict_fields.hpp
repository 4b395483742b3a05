// The strict field reader, for the program's own records: a required member
// that is missing, or any member of another type, makes the record unusable.
//
// The first problem is kept and names the field; every read after it gives
// the default. A record reader therefore reads all its fields in order and
// ends with result(record). The reader refers to the value, which must
// outlive it.
//
// Every state record X has one codec pair, in the subsystem that owns it:
//   std::string encode_X(const X&)  the bytes as stored
//   [[nodiscard]] std::expected<X, std::string> parse_X(std::string_view)
//                                   the record, or why the bytes are unusable
// (a record nested in another is read by parse_X(const Json&)). Where the
// subsystem owns the file as well, a file reader and writer sit beside the
// pair:
//   std::optional<X> read_X(<where>)
//                                   the record, or nullopt when the file is
//                                   missing, unreadable or unusable:
//                                   or_absent(read_record_file(path, parse_X))
//   Status write_X(<where>, const X&)  (save_X in places)
// A caller that needs the reason reads read_record_file(path, parse_X)
// itself. Dropping the reason is said where it happens: or_absent(...), or
// read_X; a caller that takes none for the empty record writes
// .value_or(X{}).
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace korvel {

class StrictFields {
 public:
  // An object, read by key; anything else fails ("invalid type: expected
  // struct <what>").
  StrictFields(const Json& value, std::string_view what);
  // Also an array of min to max elements, read by position: each read takes
  // the next element, so fields must be read in their written order.
  StrictFields(const Json& value, std::string_view what, std::size_t min, std::size_t max);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The record when every read succeeded, else the first problem.
  template <typename T>
  [[nodiscard]] std::expected<T, std::string> result(T record) const {
    if (!ok()) return std::unexpected(error_);
    return record;
  }

  // Required members: absent is "missing field `key`", another type
  // "invalid type for field `key`".
  std::string text(std::string_view key);
  bool flag(std::string_view key);
  double number(std::string_view key);
  template <std::integral T>
  T integer(std::string_view key) {
    return integer_in<T>(required(key), key).value_or(T{});
  }
  // The member as it is (any type); only absence fails. nullptr after a failure.
  const Json* required(std::string_view key);
  // A required array.
  const Json* array(std::string_view key);
  // A required array of texts; an element of another type is the field's
  // wrong type.
  std::vector<std::string> texts(std::string_view key);

  // Optional members: absent gives the fallback; null is another type.
  std::string text_or(std::string_view key, std::string_view fallback);
  bool flag_or(std::string_view key, bool fallback);
  double number_or(std::string_view key, double fallback);
  template <std::integral T>
  T integer_or(std::string_view key, T fallback) {
    const Json* v = member(key);
    return v ? integer_in<T>(v, key).value_or(T{}) : fallback;
  }
  // The member as it is, or nullptr when absent (or after a failure).
  const Json* member(std::string_view key);
  // An array, or nullptr when absent.
  const Json* array_or_none(std::string_view key);

  // Absent or null gives nullopt.
  std::optional<std::string> nullable_text(std::string_view key);
  template <std::integral T>
  std::optional<T> nullable_integer(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return integer_in<T>(v, key);
  }
  // The member unless absent or null.
  const Json* nullable(std::string_view key);

  // A nested reader's outcome: its value, or its error kept and T{} given.
  template <typename T>
  T take(std::expected<T, std::string> nested) {
    if (nested) return std::move(*nested);
    fail(std::move(nested.error()));
    return T{};
  }
  // Each element of array (nullptr: none) through parse.
  template <typename T, typename F>
  std::vector<T> list(const Json* array, F parse) {
    if (!ok()) return {};
    return take(json::read_each<T>(array, parse));
  }

  // Records a problem of the caller's own; the first one is kept.
  void fail(std::string message);
  // Records "invalid type for field `key`".
  void wrong_type(std::string_view key);

 private:
  // The value as T (a string, bool or double); another type is noted.
  template <typename T>
  std::optional<T> typed(const Json* v, std::string_view key);
  template <std::integral T>
  std::optional<T> integer_in(const Json* v, std::string_view key) {
    if (!v) return std::nullopt;
    auto n = json::as_integer<T>(*v);
    if (!n) wrong_type(key);
    return n;
  }

  const Json& value_;
  bool by_position_ = false;
  std::size_t next_ = 0;
  std::string error_;
};

// The key a problem text names as of the wrong type ("invalid type for field
// `<key>`"); nullopt for any other text.
std::optional<std::string_view> mistyped_field(std::string_view problem);

// A whole record text: one JSON value read by read(fields), which gives the
// record. The error is the parser's or the first field problem.
template <typename Read>
[[nodiscard]] auto parse_record(std::string_view text, std::string_view what, Read read)
    -> std::expected<std::invoke_result_t<Read, StrictFields&>, std::string> {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  StrictFields fields(*parsed, what);
  return fields.result(read(fields));
}

// The record, or nullopt when it was unusable: for the callers that treat
// such a record as absent, which is what calling this says. The reason is
// dropped here and nowhere else.
template <typename T>
std::optional<T> or_absent(std::expected<T, std::string> record) {
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace korvel
