// UTC text, the current time and timestamp parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// "YYYY-MM-DDTHH:MM:SSZ"; negative or NaN counts as 0, the fraction is dropped.
std::string format_utc(double secs);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds floored and capped at 999.
std::string format_utc_millis(double secs);
// Wall-clock unix seconds with the fraction; 0 before 1970.
double now_unix();
// The whole seconds of a time in unix seconds, the fraction dropped: 0 for
// a negative time or NaN, the largest value for one beyond it.
std::uint64_t whole_unix_secs(double secs);
// Seconds on the monotonic clock, for deadlines and durations.
double monotonic_seconds();
// Folds a unix time into a running earliest in which 0 stands for none
// yet; a time of 0 or less (or NaN) leaves it as it is.
inline void keep_earliest(double& earliest, double secs) {
  if (secs > 0 && (earliest == 0 || secs < earliest)) earliest = secs;
}

// Trims white space, turns a trailing "+00:00" into "Z" and gives the UTC
// text of the same second, or nullopt.
std::optional<std::string> normalize_utc_timestamp(std::string_view text);
// normalize_utc_timestamp's text, else the text unchanged: how reports show
// a time the server sent.
std::string utc_text_or_as_received(std::string_view text);
// Whole unix seconds of a timestamp that normalizes, or nullopt. Month must be
// 1-12 and day 1-31; nothing else is range-checked.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace korvel
