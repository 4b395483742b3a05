/*
 * Typed readers for the fields of a JSON object, each giving a value or a FieldError message that
 * names the key. u64 and f64 never fail and read an absent or ill-typed value as zero. The opt_
 * readers use their fallback only when the key is absent and fail on a present value of the wrong
 * type. The req_ readers first insist the key exists, then defer to the matching opt_ reader. The
 * nullable_ readers treat an absent key and null alike as empty.
 */
#include "store/record_fields.hpp"

#include <limits>

namespace korvel::fields {

namespace {

FieldError missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
FieldError invalid(std::string_view key) { return "invalid type for field `" + std::string(key) + "`"; }

// Accepts unsigned numbers and signed integers that are not negative; -1 and 2.5 both give
// nullopt, so callers report them as the wrong type.
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string text(const Json& object, std::string_view key) { return json::get_string(object, key); }

std::uint64_t u64(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  // Unlike req_u64, a missing key and a negative or non-integer value both read as 0 here.
  return v ? as_u64(*v).value_or(0) : 0;
}

double f64(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool flag(const Json& object, std::string_view key) { return json::get_bool(object, key); }

Field<std::uint64_t> opt_u64(const Json& object, std::string_view key, std::uint64_t fallback) {
  const Json* v = json::find(object, key);
  if (!v) return fallback;
  if (auto n = as_u64(*v)) return *n;
  return std::unexpected(invalid(key));
}

Field<std::uint64_t> req_u64(const Json& object, std::string_view key) {
  if (!json::find(object, key)) return std::unexpected(missing(key));
  // The fallback 0 is never used, since the key was just found present.
  return opt_u64(object, key, 0);
}

Field<std::uint32_t> opt_u32(const Json& object, std::string_view key, std::uint32_t fallback) {
  auto n = opt_u64(object, key, fallback);
  if (!n) return std::unexpected(n.error());
  // The range is checked on the 64-bit value, so 4294967296 fails as an invalid type instead of
  // wrapping to 0.
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid(key));
  return static_cast<std::uint32_t>(*n);
}

Field<std::uint32_t> req_u32(const Json& object, std::string_view key) {
  if (!json::find(object, key)) return std::unexpected(missing(key));
  return opt_u32(object, key, 0);
}

Field<double> opt_f64(const Json& object, std::string_view key, double fallback) {
  const Json* v = json::find(object, key);
  if (!v) return fallback;
  if (!v->is_number()) return std::unexpected(invalid(key));
  return v->get<double>();
}

Field<double> req_f64(const Json& object, std::string_view key) {
  if (!json::find(object, key)) return std::unexpected(missing(key));
  return opt_f64(object, key, 0);
}

Field<std::string> opt_text(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* v = json::find(object, key);
  if (!v) return std::string(fallback);
  if (!v->is_string()) return std::unexpected(invalid(key));
  return v->get<std::string>();
}

Field<std::string> req_text(const Json& object, std::string_view key) {
  if (!json::find(object, key)) return std::unexpected(missing(key));
  return opt_text(object, key, "");
}

Field<std::optional<std::string>> nullable_text(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  // An explicit null reads the same as an absent key.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key));
  return std::optional<std::string>(v->get<std::string>());
}

Field<std::optional<std::uint64_t>> nullable_u64(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  if (auto n = as_u64(*v)) return std::optional<std::uint64_t>(*n);
  return std::unexpected(invalid(key));
}

Field<bool> opt_bool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = json::find(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return std::unexpected(invalid(key));
  return v->get<bool>();
}

Field<const Json*> opt_array(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  // An absent array comes back as a null pointer, not an error, so callers must test it before
  // iterating.
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return std::unexpected(invalid(key));
  return v;
}

Field<const Json*> req_array(const Json& object, std::string_view key) {
  if (!json::find(object, key)) return std::unexpected(missing(key));
  return opt_array(object, key);
}

std::expected<void, FieldError> need_object(const Json& value, std::string_view what) {
  // what names the expected struct in the message: need_object(v, "Obligation") on an array gives
  // "invalid type: expected struct Obligation".
  if (!value.is_object()) return std::unexpected("invalid type: expected struct " + std::string(what));
  return {};
}

}  // namespace korvel::fields
