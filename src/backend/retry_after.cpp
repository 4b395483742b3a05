/*
 * Turns a Retry-After header value into seconds to wait, and computes the program's own
 * exponential backoff. retry_after_wait trims the value and reads an all-digit value as a count of
 * seconds. Any other value goes to http_date_wait, which splits the date into words, parses day,
 * month, year and clock, and converts them to Unix seconds with days_to_month before subtracting
 * now. The 128-bit arithmetic keeps intermediate values from wrapping, so out-of-range input is
 * rejected instead.
 */
#include "backend/retry_after.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <string>
#include <vector>

#include "util/ascii.hpp"

namespace korvel {
namespace {

using ascii::is_space;
using ascii::trim;

// Takes an optional sign, then digits only. The magnitude may reach INT64_MAX+1, so
// "-9223372036854775808" is accepted while the same digits without the minus fail the final range
// check. A lone sign or empty text gives nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping here keeps the __int128 accumulator from overflowing on an arbitrarily long digit
    // string.
    if (value > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Days from 1970-01-01 to year-month-01 in the proleptic Gregorian calendar.
__int128 days_to_month(__int128 year, int month) {
  // Counts the year from March, so January and February belong to the year before and a leap day
  // falls at its end. Trace for 1970-01: year 1969, era 4, yoe 369, mp 10, doy 306, doe 135080;
  // 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Subtracting 399 makes the truncating division round down for negative years, so era is a
  // floor.
  __int128 era = (year >= 0 ? year : year - 399) / 400;
  __int128 yoe = year - era * 400;
  // Month index counted from March: March is 0 and February is 11.
  __int128 mp = (month + 9) % 12;
  __int128 doy = (153 * mp + 2) / 5;  // day 1 of the month
  __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<double> http_date_wait(std::string_view value, double now) {
  // Only the text after the first comma is kept, so a leading day name is ignored. Without a comma
  // the whole value is parsed.
  if (size_t comma = value.find(','); comma != std::string_view::npos) value = trim(value.substr(comma + 1));
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_space(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !is_space(value[i])) ++i;
    if (i > start) words.push_back(value.substr(start, i - start));
  }
  // Day, month, year and time are required. A fifth word, if present, must be GMT or UTC, and
  // words after it are ignored.
  if (words.size() < 4) return std::nullopt;
  if (words.size() >= 5 && words[4] != "GMT" && words[4] != "UTC") return std::nullopt;

  auto day = parse_i64(words[0]);
  auto year = parse_i64(words[2]);
  if (!day || !year) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month names must match exactly, including case.
  auto it = std::find(kMonths.begin(), kMonths.end(), words[1]);
  if (it == kMonths.end()) return std::nullopt;
  int month = static_cast<int>(it - kMonths.begin()) + 1;

  std::vector<std::string_view> pieces;
  std::string_view t = words[3];
  // Splits the time on ':' into as many pieces as there are colons plus one; only the first three
  // are used.
  for (size_t pos = 0;;) {
    size_t colon = t.find(':', pos);
    pieces.push_back(t.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto hours = parse_i64(pieces[0]);
  auto minutes = parse_i64(pieces[1]);
  auto seconds = parse_i64(pieces[2]);
  if (!hours || !minutes || !seconds) return std::nullopt;

  __int128 instant = days_to_month(*year, month) * 86400 + (static_cast<__int128>(*day) - 1) * 86400 +
                     static_cast<__int128>(*hours) * 3600 + static_cast<__int128>(*minutes) * 60 + *seconds;
  if (instant > INT64_MAX || instant < INT64_MIN) return std::nullopt;
  double wait = static_cast<double>(static_cast<std::int64_t>(instant)) - now;
  // A date already passed clamps to 0 rather than giving a negative wait.
  return wait > 0 ? wait : 0.0;
}

}  // namespace

std::optional<double> retry_after_wait(std::string_view value, double now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // No sign is allowed on this path; a value such as "+5" falls through to date parsing and fails
  // there.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned __int128 count = 0;
    for (char c : value) {
      count = count * 10 + static_cast<unsigned>(c - '0');
      // A count past UINT64_MAX gives a very large finite wait instead of nullopt.
      if (count > UINT64_MAX) return DBL_MAX / 4;
    }
    return static_cast<double>(static_cast<std::uint64_t>(count));
  }
  return http_date_wait(value, now);
}

double backoff_wait(std::uint32_t consecutive, double jitter) {
  // Both 0 and 1 consecutive failures give exponent 0. Example: consecutive 3 gives n 2 and 120 s;
  // consecutive 6 gives 960 s, capped to 900. The jitter factor is applied after the cap.
  std::uint32_t n = std::min<std::uint32_t>(consecutive == 0 ? 0 : consecutive - 1, 16);
  double base = std::min(30.0 * static_cast<double>(1u << n), 900.0);
  return base * jitter;
}

}  // namespace korvel
