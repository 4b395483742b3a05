// JSON values, the strict parser, the writers every record uses and the
// lenient field reader.
//
// Two value types:
//  - Json: generic values; objects list keys in ascending byte order.
//  - OrderedJson: records written from a declared structure; objects keep
//    the order in which keys were added.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// How deep arrays and objects may nest in what the readers accept: writing
// a value back out, and walking it, recurses that deep.
inline constexpr int kMaxNesting = 512;

// Whether arrays and objects in the text nest at most `limit` deep; a scan
// of the bytes that needs no parse (an unterminated string counts as within).
bool nesting_within(std::string_view text, int limit);

// Strict reading: one JSON value, nothing but white space after it, no
// duplicate key in any object, nesting within kMaxNesting, valid UTF-8. Integers stay integers (full
// signed and unsigned 64-bit range); a number with a fraction or exponent is
// a float. The error is a short description of the first problem.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text);
[[nodiscard]] std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// Writers. Compact has no white space; pretty indents by two spaces. Floats
// come out in shortest round-trip form and always carry a fraction or an
// exponent ("30.0", "1e+300"); NaN and infinities come out as null. Invalid
// UTF-8 inside strings is replaced by U+FFFD rather than refused.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const OrderedJson& value);
// dump_compact written out in pieces of at most kWriteChunk bytes, so that
// a large value never exists whole as text.
inline constexpr std::size_t kWriteChunk = 64 * 1024;
void write_compact(const Json& value, const std::function<void(std::string_view)>& sink);
// What write_compact writes for the string of the JSON text that `write`
// hands its own sink in pieces, quotes included, without that text ever held
// whole: the pretty text of a large value as a string member.
void write_text_as_string(const std::function<void(const std::function<void(std::string_view)>&)>& write,
                          const std::function<void(std::string_view)>& sink);

// The text as a JSON string, or null without one: how records write an
// optional text. J is Json or OrderedJson.
template <typename J = Json>
J text_or_null(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}
template <typename J = Json>
J text_or_null(std::optional<std::string>&& text) {
  return text ? J(std::move(*text)) : J(nullptr);
}

// The lenient field reader, for backend replies and other people's files:
// it never fails. A missing key, a value of another type, or a container
// that is not an object reads as absent or as the fallback.
const Json* find(const Json& object, std::string_view key);
// A string, else the fallback.
std::string get_string(const Json& object, std::string_view key, std::string_view fallback = "");
// A string, "" included, else absent.
std::optional<std::string> get_optional_string(const Json& object, std::string_view key);
// A non-empty string, else absent.
std::optional<std::string> get_nonempty_string(const Json& object, std::string_view key);
// JSON true or false, else the fallback.
bool get_bool(const Json& object, std::string_view key, bool fallback = false);
// A non-negative integer that fits in 64 bits, else 0 (3.0 and -1 read as 0).
std::uint64_t get_count(const Json& object, std::string_view key);
// Any number, else the fallback.
double get_number(const Json& object, std::string_view key, double fallback = 0.0);
// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> get_string_list(const Json& object, std::string_view key);
// The nested object, else an empty object.
const Json& get_object(const Json& object, std::string_view key);
// The nested array, else an empty array.
const Json& get_array(const Json& object, std::string_view key);

// The value as an integer within T's range, else absent: the one integer
// rule both field readers share (3.0 is not an integer).
template <std::integral T>
std::optional<T> as_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return std::in_range<T>(n) ? std::optional<T>(static_cast<T>(n)) : std::nullopt;
  }
  if (!value.is_number_integer()) return std::nullopt;
  auto n = value.get<std::int64_t>();
  return std::in_range<T>(n) ? std::optional<T>(static_cast<T>(n)) : std::nullopt;
}

// Each element of an array (nullptr: none) through parse, in order, stopping
// at the first error; the error type is parse's.
template <typename T, typename F, typename E = typename std::invoke_result_t<F, const Json&>::error_type>
[[nodiscard]] std::expected<std::vector<T>, E> read_each(const Json* array, F parse) {
  std::vector<T> out;
  if (!array) return out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    auto item = parse(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace json
}  // namespace korvel
