/*
 * Turns unix seconds into UTC text and back, and reads the realtime and monotonic clocks.
 * Formatting splits whole seconds into days and seconds of day and converts the days to a civil
 * date. Parsing trims Unicode white space and lets timestamp_to_seconds check the shape and cut
 * the text to whole seconds. It then reads the digits at their fixed positions back into days and
 * seconds.
 */
#include "foundation/timefmt.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "foundation/timestamp.hpp"

namespace korvel {
namespace {

// Howard Hinnant's days-from-civil and civil-from-days, proleptic Gregorian.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts March as the first month of a year, so a leap day falls at its end; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: from z days relative to the unix epoch day back to year, month
// and day.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Sets len to the byte width of the white-space character at s[i] and leaves it alone when false;
// i must be inside s.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return len = 1, true;
  auto rest = s.substr(i);
  // U+0085, U+00A0
  if (rest.starts_with("\xc2\x85") || rest.starts_with("\xc2\xa0")) return len = 2, true;
  // U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (rest.starts_with("\xe1\x9a\x80") || rest.starts_with("\xe3\x80\x80") ||
      rest.starts_with("\xe2\x81\x9f"))
    return len = 3, true;
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80') {
    auto t = static_cast<unsigned char>(rest[2]);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return len = 3, true;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space_at(s, 0, len)) s.remove_prefix(len);
  // Trailing: try each possible width.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      // len == w makes sure a match that starts w bytes from the end also ends there: for a
      // trailing two-byte space, width 1 fails and width 2 strips it.
      if (is_unicode_space_at(s, s.size() - w, len) && len == w) {
        s.remove_suffix(w);
        again = true;
        break;
      }
    }
  }
  return s;
}

// Has no digit check of its own: its callers pass positions that timestamp_to_seconds has already
// checked.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

}  // namespace

std::string format_utc(double secs) {
  // NaN fails every comparison, so it needs its own test.
  if (std::isnan(secs) || secs < 0) secs = 0;
  // Converting a double at or beyond 2^63 to int64 is undefined, so larger values clamp, infinity
  // included.
  std::int64_t whole = secs >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                     : static_cast<std::int64_t>(secs);
  // Example: 90061.5 gives whole 90061, which is day 1 and 3661 seconds of day, printed as
  // 01:01:01.
  std::int64_t days = whole / 86400;
  std::int64_t sod = whole % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod % 3600 / 60),
                static_cast<long long>(sod % 60));
  return buf;
}

std::string format_utc_millis(double secs) {
  std::string base = format_utc(secs);
  // Drops the Z so that the milliseconds can go before a new one.
  base.pop_back();
  if (std::isnan(secs) || secs < 0) secs = 0;
  double ms = std::floor((secs - std::floor(secs)) * 1000.0);  // NaN for an infinite time
  // Example: 1.2345 leaves a fraction of about .2345, floored to 234. An infinite time gives NaN,
  // which fails both tests and gives 0.
  unsigned millis = ms >= 999 ? 999u : ms > 0 ? static_cast<unsigned>(ms) : 0u;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03uZ", millis);
  return base + buf;
}

std::uint64_t whole_unix_secs(double secs) {
  if (!(secs > 0)) return 0;
  // Converting 2^64 or more would overflow, so the result saturates.
  if (secs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(secs);
}

double now_unix() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before the epoch reads as 0, so callers never see a negative time.
  if (ts.tv_sec < 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<std::string> normalize_utc_timestamp(std::string_view text) {
  std::string s(trim_unicode(text));
  // This lets the shape check, which needs a final Z, accept a zero offset; any other offset still
  // fails.
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return timestamp_to_seconds(s);
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  auto norm = normalize_utc_timestamp(text);
  if (!norm) return std::nullopt;
  const std::string& s = *norm;
  // The normalized text is exactly 20 bytes, with digits already checked at every position read
  // here.
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Hour, minute and second are not range-checked, so 25:00:00 simply adds 90000 seconds.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string utc_text_or_as_received(std::string_view text) {
  // The fallback is the text as given, before any trimming.
  return normalize_utc_timestamp(text).value_or(std::string(text));
}

}  // namespace korvel
