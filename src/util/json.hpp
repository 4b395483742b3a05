// JSON values, the strict reader and the writers every record uses.
//
// Two value types:
//  - Json: generic values; objects list keys in ascending byte order.
//  - OrderedJson: records written from a declared structure; objects keep
//    the order in which keys were added.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// Strict reading: one JSON value, nothing but white space after it, no
// duplicate key in any object, valid UTF-8. Integers stay integers (full
// signed and unsigned 64-bit range); a number with a fraction or exponent is
// a float. The error is a short description of the first problem.
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// Writers. Compact has no white space; pretty indents by two spaces. Floats
// come out in shortest round-trip form and always carry a fraction or an
// exponent ("30.0", "1e+300"); NaN and infinities come out as null. Invalid
// UTF-8 inside strings is replaced by U+FFFD rather than refused.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const OrderedJson& value);

// Typed accessors for lenient record readers: absent or of another type
// gives the fallback.
const Json* find(const Json& object, std::string_view key);
std::string get_string(const Json& object, std::string_view key, std::string_view fallback = "");
bool get_bool(const Json& object, std::string_view key, bool fallback = false);

}  // namespace json
}  // namespace korvel
