/*
 * Validates names and ids before they reach paths, lock names or error lines, normalises ETags and
 * draws retry jitter. Each id rule is a character whitelist with a length bound. SafeId is built
 * only through parse, which applies is_safe_id, and parse_channel_id adds the stricter channel
 * rule on top. jitter_factor fills a double's mantissa from a 64-bit generator, and a per-thread
 * generator serves the overload without arguments.
 */
#include "foundation/names.hpp"

#include <bit>
#include <cstdint>

#include "util/display.hpp"
#include "util/random.hpp"

namespace korvel {

Result<std::string> validate_channel_name(std::string_view name) {
  std::string_view bare = name;
  // Only one '#' is removed: "##a" leaves "#a", which fails the first-character test.
  if (bare.starts_with('#')) bare.remove_prefix(1);
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // For example "#Dev" becomes "Dev", which fails because 'D' is upper-case.
  bool ok = !bare.empty() && bare.size() <= 60 && lower_or_digit(bare[0]);
  for (std::size_t i = 1; ok && i < bare.size(); ++i)
    ok = lower_or_digit(bare[i]) || bare[i] == '-' || bare[i] == '_';
  if (!ok)
    return std::unexpected(CommandError::usage(
        "Invalid channel name '" + std::string(name) +
        "'. Use 1-60 chars: lower-case letters, digits, '-' or '_', starting with a letter or digit."));
  return std::string(bare);
}

bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_id(std::string_view id) { return is_session_id(id) && id != "." && id != ".."; }

bool is_channel_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_plain_file_name(std::string_view name) {
  // The NUL test matters because a string_view can hold an embedded zero that a C path would cut
  // at.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<SafeId> SafeId::check(std::string_view what, std::string_view id) {
  if (auto safe = parse(id)) return std::move(*safe);
  return std::unexpected(CommandError::usage(invalid_id_text(what, id)));
}

std::string invalid_id_text(std::string_view what, std::string_view id) {
  return "invalid " + std::string(what) + " '" + display_text(id) + "'";
}

std::optional<SafeId> SafeId::parse(std::string_view id) {
  if (!is_safe_id(id)) return std::nullopt;
  return SafeId(std::string(id));
}

std::optional<SafeId> parse_channel_id(std::string_view id) {
  if (!is_channel_id(id)) return std::nullopt;
  // Every channel id also passes is_safe_id; it still goes through parse because only parse can
  // construct a SafeId.
  return SafeId::parse(id);
}

// W/"abc" gives abc; quotes left inside the value stay, and a "W/" after a leading quote is kept.
std::string normalize_etag(std::string_view etag) {
  while (etag.starts_with("W/")) etag.remove_prefix(2);
  while (etag.starts_with('"')) etag.remove_prefix(1);
  while (etag.ends_with('"')) etag.remove_suffix(1);
  return std::string(etag);
}

double jitter_factor(std::mt19937_64& rng) {
  const double span = 1.2 - 0.8;
  for (;;) {
    std::uint64_t bits = rng();
    // Putting the IEEE 754 exponent of 1.0 over the top 52 random bits gives a double in [1, 2);
    // subtracting 1 gives u in [0, 1).
    double u = std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ull) - 1.0;
    double f = 0.8 + u * span;
    // Rounding of 0.8 + u * span can yield exactly 1.2, so such draws are rejected and the loop
    // draws again.
    if (f < 1.2) return f;
  }
}

double jitter_factor() {
  // The generator is thread_local, so calls need no lock; each thread seeds it once from
  // random::u64.
  thread_local std::mt19937_64 rng(random::u64());
  return jitter_factor(rng);
}

}  // namespace korvel
