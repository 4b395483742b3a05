// Channel health: the record .health.json in a channel's mirror directory,
// the one writer that folds a sync attempt into it, and the health view
// that reports show (and read back).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

struct LastError {
  std::string cls;
  std::optional<std::string> code;
  double at_unix = 0;
};

// Fields in file key order. Default-constructed is the empty record.
struct ChannelHealth {
  std::uint32_t version = 0;
  double last_attempt_unix = 0;
  double last_progress_unix = 0;  // 0: never
  double last_clean_unix = 0;     // 0: never
  std::uint64_t sessions_complete = 0;
  std::uint64_t sessions_incomplete = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t same_cause_failures = 0;
  std::uint64_t parked = 0;
  std::optional<LastError> last_error;
};

// A failure of one attempt: class word and optional code word.
struct HealthFailure {
  std::string cls;
  std::optional<std::string> code;
};

// One sync attempt as the caller saw it.
struct HealthAttempt {
  std::optional<HealthFailure> failure;
  std::uint64_t sessions_complete = 0;
  std::uint64_t sessions_incomplete = 0;
  std::uint64_t parked = 0;
  bool made_progress = false;
  bool clean = false;  // outweighs failure
};

struct HealthError {
  std::string cls;
  std::string at;
  std::optional<std::string> code;
};

// The typed read-back of a health view.
struct HealthView {
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_clean_sync_at;
  std::uint64_t sessions_complete = 0;
  std::uint64_t sessions_incomplete = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t parked = 0;
  bool persistent = false;
  std::optional<HealthError> last_error;
};

// The file's text: two-space pretty JSON, no trailing newline, last_error
// (and its code) left out when absent.
std::string encode_channel_health(const ChannelHealth& health);
// Every key optional (absent takes its zero); a present key of the wrong
// type spoils the record.
[[nodiscard]] std::expected<ChannelHealth, std::string> parse_channel_health(std::string_view text);
// .health.json in channel_dir; missing, unreadable or unusable reads as
// absent.
std::optional<ChannelHealth> read_channel_health(const std::filesystem::path& channel_dir);
// Folds the attempt made at `at` into the record and replaces the file
// (mode 0600). Not locked: callers that may overlap serialise themselves.
Status record_channel_health(const std::filesystem::path& channel_dir, const HealthAttempt& attempt,
                             double at);

// The view reports show: times as UTC text (null when 0), counters, the
// persistent flag and last_error.
Json channel_health_json(const ChannelHealth& health);
// A failure no retry will cure: not logged in, denied, a failed integrity
// check, a client too old, an invalid range.
bool needs_person(const LastError& error);
// The view read back, or nullopt when it does not have the right shape.
std::optional<HealthView> deserialize_health_view(const Json& view);

}  // namespace korvel
