// Channel lifecycle records (lifecycle/channels/<channel id>.json): the
// epoch counts completed purges of a channel's local data, draining marks
// one under way. Work on a channel is admitted against them with a ticket
// that can be checked again while the work runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"

namespace korvel {

// Keys in this order; a channel without a record has the zero record.
struct ChannelLifecycle {
  std::uint64_t epoch = 0;
  bool draining = false;
  double draining_since_unix = 0;
  double epoch_since_unix = 0;
};

// Proof that work on a channel was admitted; owned by the work, never stored.
struct AdmissionTicket {
  SafeId channel_id;
  std::string lifecycle_id;
  std::uint64_t epoch = 0;
};

// One compact line, keys in declaration order.
std::string encode_channel_lifecycle(const ChannelLifecycle& record);
// Each key optional; a present key of the wrong type spoils the record.
[[nodiscard]] std::expected<ChannelLifecycle, std::string> parse_channel_lifecycle(std::string_view text);
// The channel's record; nullopt when missing, unreadable or unusable (the
// zero record).
std::optional<ChannelLifecycle> read_channel_lifecycle(const SafeId& channel_id);
Status write_channel_lifecycle(const SafeId& channel_id, const ChannelLifecycle& record);
// Marks the channel draining since now, unless it already is (then nothing
// is written). Gives the record after the call.
Result<ChannelLifecycle> begin_channel_drain(const SafeId& channel_id);
// Opens the next epoch now and ends any drain. Gives the new record.
Result<ChannelLifecycle> advance_channel_epoch(const SafeId& channel_id);

// Admits work on the channel: refused while a reset is in progress, while
// the channel drains, and, with a claim, when the claim's lifecycle differs
// or the current epoch opened after it was claimed.
Result<AdmissionTicket> admit_channel_work(const SafeId& channel_id,
                                           const std::optional<LifecycleClaim>& claim);
// Refuses a ticket once a reset began, the home got a new lifecycle, or the
// channel drains or moved to another epoch.
Status recheck_channel_admission(const AdmissionTicket& ticket);

}  // namespace korvel
