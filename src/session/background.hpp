// Starting detached background sync children, and the two timings that
// spread their retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

// One child to start: `<executable> --client C --session-id S --session-file F
// sync --background --delay N [--claim-due D] [--continuation] --claimed-at T
// --lifecycle L`.
struct BackgroundChild {
  std::string executable;  // the running program; also argv[0]
  std::string client;
  std::string session_id;
  std::string session_file;
  std::uint64_t delay_secs = 0;
  std::optional<double> claim_due{};  // only for a child started on a delayed claim
  bool continuation = false;
  double claimed_at = 0;
  std::optional<std::string> lifecycle{};
};

// The child's argument vector, argv[0] included. A child without a
// lifecycle id would end at once without syncing, so none is an error, as
// is a time that is not a finite number.
Result<std::vector<std::string>> background_sync_argv(const BackgroundChild& child);
// Unix seconds as a child option: the shortest text that reads back as the
// same value, without exponent, and without a fraction when whole ("100",
// "100.125", "0.1").
std::string format_unix_arg(double secs);
// Starts the child detached (spawn_detached) and does not wait for it. The
// error is background_sync_argv's or the system's spawn error.
Status spawn_background_sync(const BackgroundChild& child);

// Wait before the next child after a "busy" or "error" outcome: 60, 60, 120,
// 300 s for retry indices 0-3, 1800 s from 4 on, jittered and rounded up.
std::uint64_t retry_backoff_secs(std::uint32_t retry_index);
// seconds times factor, never under 1 s (NaN gives 1 s); the fraction is
// kept.
double jitter_secs(double seconds, double factor);
// jitter_secs with jitter_factor().
double jitter_secs(double seconds);
// Whole seconds rounded up: negative or NaN gives 0, beyond 64 bits the
// largest value.
std::uint64_t ceil_secs(double seconds);
// Whole seconds with the fraction dropped, saturating like ceil_secs.
std::uint64_t trunc_secs(double seconds);

}  // namespace korvel
