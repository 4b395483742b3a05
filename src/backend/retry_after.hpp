// The wait a "Retry-After" value asks for, and the program's own backoff.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Seconds to wait: a count of seconds, or an HTTP date (IMF-fixdate, day
// name optional) less now, 0 once passed. nullopt when unusable.
std::optional<double> retry_after_wait(std::string_view value, double now);

// 30 s * 2^min(consecutive-1, 16), capped at 900 s, times the jitter factor.
double backoff_wait(std::uint32_t consecutive, double jitter);

}  // namespace korvel
