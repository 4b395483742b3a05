/*
 * Builds the command line of a detached `sync --background` child, starts it, and computes the
 * waits between retries. spawn_background_sync checks and assembles the arguments through
 * background_sync_argv, which writes times with format_unix_arg, then hands them to
 * spawn_detached. retry_backoff_secs picks a base wait by retry index, scales it with jitter_secs
 * and rounds it up with ceil_secs.
 */
#include "session/background.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "foundation/names.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"

namespace korvel {

std::string format_unix_arg(double secs) {
  // The shortest fixed form of any finite double has under 340 characters.
  std::array<char, 512> buf{};
  // With fixed format and no precision, to_chars writes the shortest digits that round-trip; any
  // failure falls back to "0".
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), secs, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf.data(), end);
}

Result<std::vector<std::string>> background_sync_argv(const BackgroundChild& c) {
  if (!c.lifecycle || c.lifecycle->empty())
    return std::unexpected(CommandError::other("no lifecycle id to start a background sync under"));
  // claim_due is only checked when present; a NaN or infinity in either time would otherwise reach
  // the child as unparsable text.
  if (!std::isfinite(c.claimed_at) || (c.claim_due && !std::isfinite(*c.claim_due)))
    return std::unexpected(CommandError::other("a background sync needs finite claim times"));
  // delay_secs is an integer, so it is written with to_string rather than format_unix_arg.
  std::vector<std::string> argv = {c.executable,
                                   "--client",
                                   c.client,
                                   "--session-id",
                                   c.session_id,
                                   "--session-file",
                                   c.session_file,
                                   "sync",
                                   "--background",
                                   "--delay",
                                   std::to_string(c.delay_secs)};
  if (c.claim_due) {
    argv.emplace_back("--claim-due");
    argv.push_back(format_unix_arg(*c.claim_due));
  }
  if (c.continuation) argv.emplace_back("--continuation");
  // --claimed-at and --lifecycle always close the vector, after the optional flags.
  argv.emplace_back("--claimed-at");
  argv.push_back(format_unix_arg(c.claimed_at));
  argv.emplace_back("--lifecycle");
  argv.push_back(*c.lifecycle);
  return argv;
}

Status spawn_background_sync(const BackgroundChild& child) {
  auto argv = background_sync_argv(child);
  if (!argv) return std::unexpected(argv.error());
  if (auto started = spawn_detached(child.executable, *argv); !started)
    return std::unexpected(io_error_to_error(started.error()));
  return {};
}

std::uint64_t retry_backoff_secs(std::uint32_t retry_index) {
  static constexpr std::array<double, 4> kFirst = {60, 60, 120, 300};
  // Index 2 gives 120 s; index 7 gives 1800 s.
  double base = retry_index < kFirst.size() ? kFirst[retry_index] : 1800;
  return ceil_secs(jitter_secs(base));
}

double jitter_secs(double seconds, double factor) {
  double jittered = seconds * factor;
  // A NaN product fails the comparison and so also yields 1.
  return jittered >= 1 ? jittered : 1;
}

double jitter_secs(double seconds) { return jitter_secs(seconds, jitter_factor()); }

// Differs from trunc_secs only in rounding up before the conversion.
std::uint64_t ceil_secs(double seconds) { return whole_unix_secs(std::ceil(seconds)); }

std::uint64_t trunc_secs(double seconds) { return whole_unix_secs(seconds); }

}  // namespace korvel
