/*
 * StrictFields reads a record's fields either by name from an object or, in the positional form,
 * in call order from an array. Only the first problem is kept (wrong container, bad length,
 * missing field or wrong type). Once it is set, member returns null, so the remaining readers
 * return their fallbacks and record nothing further. mistyped_field recovers the key from the
 * wrong-type message, which is how LocatedJson places that problem.
 */
#include "util/strict_fields.hpp"

#include <type_traits>

namespace korvel {

StrictFields::StrictFields(const Json& value, std::string_view what) : value_(value) {
  if (!value.is_object()) fail("invalid type: expected struct " + std::string(what));
}

StrictFields::StrictFields(const Json& value, std::string_view what, std::size_t min, std::size_t max)
    : value_(value), by_position_(value.is_array()) {
  if (by_position_) {
    if (value.size() < min || value.size() > max)
      fail("invalid length " + std::to_string(value.size()) + " for " + std::string(what));
  } else if (!value.is_object()) {
    fail("invalid type: expected struct " + std::string(what));
  }
}

void StrictFields::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

namespace {
constexpr std::string_view kWrongType = "invalid type for field `";
}

void StrictFields::wrong_type(std::string_view key) {
  fail(std::string(kWrongType) + std::string(key) + "`");
}

std::optional<std::string_view> mistyped_field(std::string_view problem) {
  // The prefix itself ends in a backtick, so the size check keeps the key's length from going
  // negative. "invalid type for field `size`" gives "size".
  if (!problem.starts_with(kWrongType) || !problem.ends_with('`') || problem.size() <= kWrongType.size())
    return std::nullopt;
  return problem.substr(kWrongType.size(), problem.size() - kWrongType.size() - 1);
}

const Json* StrictFields::member(std::string_view key) {
  if (!ok()) return nullptr;
  if (by_position_) {
    // Each call takes the next element and ignores key, so calls must come in element order; an
    // element past the end reads as missing.
    std::size_t at = next_++;
    return at < value_.size() ? &value_[at] : nullptr;
  }
  return json::find(value_, key);
}

const Json* StrictFields::required(std::string_view key) {
  const Json* v = member(key);
  if (!v) fail("missing field `" + std::string(key) + "`");
  return v;
}

const Json* StrictFields::nullable(std::string_view key) {
  const Json* v = member(key);
  // Null counts as absent only here; text_or and the others treat a present null as the wrong
  // type.
  return v && !v->is_null() ? v : nullptr;
}

template <typename T>
std::optional<T> StrictFields::typed(const Json* v, std::string_view key) {
  if (!v) return std::nullopt;
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) fits = v->is_string();
  if constexpr (std::is_same_v<T, bool>) fits = v->is_boolean();
  // Integers count as numbers and are read as double.
  if constexpr (std::is_same_v<T, double>) fits = v->is_number();
  // Records the error, then returns nullopt through the comma operator.
  if (!fits) return wrong_type(key), std::nullopt;
  return v->get<T>();
}

std::string StrictFields::text(std::string_view key) {
  return typed<std::string>(required(key), key).value_or("");
}
bool StrictFields::flag(std::string_view key) { return typed<bool>(required(key), key).value_or(false); }
double StrictFields::number(std::string_view key) { return typed<double>(required(key), key).value_or(0); }

std::string StrictFields::text_or(std::string_view key, std::string_view fallback) {
  const Json* v = member(key);
  // A present value of the wrong type yields "" and an error, not the fallback, which is kept for
  // an absent key.
  return v ? typed<std::string>(v, key).value_or("") : std::string(fallback);
}
bool StrictFields::flag_or(std::string_view key, bool fallback) {
  const Json* v = member(key);
  return v ? typed<bool>(v, key).value_or(false) : fallback;
}
double StrictFields::number_or(std::string_view key, double fallback) {
  const Json* v = member(key);
  return v ? typed<double>(v, key).value_or(0) : fallback;
}

std::optional<std::string> StrictFields::nullable_text(std::string_view key) {
  return typed<std::string>(nullable(key), key);
}

const Json* StrictFields::array(std::string_view key) {
  const Json* v = required(key);
  // A missing key is recorded by required; a present non-array is recorded as the wrong type.
  if (v && !v->is_array()) return wrong_type(key), nullptr;
  return v;
}

std::vector<std::string> StrictFields::texts(std::string_view key) {
  std::vector<std::string> out;
  const Json* list = array(key);
  if (!list) return out;
  for (const Json& element : *list) {
    // One non-string element fails the whole list, which then comes back empty.
    if (!element.is_string()) {
      wrong_type(key);
      return {};
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

const Json* StrictFields::array_or_none(std::string_view key) {
  const Json* v = member(key);
  // Unlike array, an absent key gives null with no error.
  if (v && !v->is_array()) return wrong_type(key), nullptr;
  return v;
}

}  // namespace korvel
