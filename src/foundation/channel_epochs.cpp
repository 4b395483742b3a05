/*
 * Persists each channel's lifecycle record as one compact JSON line and uses it to gate work on
 * that channel. begin_channel_drain and advance_channel_epoch read the record, change it and write
 * it back; a drain is marked first and the epoch advance then ends it. admit_channel_work hands
 * out a ticket that holds the home's lifecycle id and the epoch seen at admission.
 * recheck_channel_admission compares that ticket with the current state, so a reset, a
 * re-initialization or a purge finishing mid-work is caught. A record that is missing or cannot be
 * used counts as the zero record: epoch 0, not draining.
 */
#include "foundation/channel_epochs.hpp"

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Every refusal is a Usage error whose text names the channel, e.g. "admission refused for channel
// X: the channel is draining".
CommandError refusal(std::string_view channel_id, std::string_view reason) {
  return CommandError::usage("admission refused for channel " + std::string(channel_id) + ": " +
                             std::string(reason));
}

}  // namespace

std::string encode_channel_lifecycle(const ChannelLifecycle& record) {
  OrderedJson j;
  j["epoch"] = record.epoch;
  j["draining"] = record.draining;
  j["draining_since_unix"] = record.draining_since_unix;
  j["epoch_since_unix"] = record.epoch_since_unix;
  return json::dump_compact(j);
}

std::expected<ChannelLifecycle, std::string> parse_channel_lifecycle(std::string_view text) {
  // The positional initializer must follow the struct's field order; swapping the two trailing
  // numbers would silently swap the drain and epoch times.
  return parse_record(text, "ChannelLifecycle", [](StrictFields& f) {
    return ChannelLifecycle{f.integer_or<std::uint64_t>("epoch", 0), f.flag_or("draining", false),
                            f.number_or("draining_since_unix", 0), f.number_or("epoch_since_unix", 0)};
  });
}

std::optional<ChannelLifecycle> read_channel_lifecycle(const SafeId& channel_id) {
  // A channel whose record cannot be used starts over at the zero record.
  return or_absent(read_record_file(channel_lifecycle_path(channel_id), parse_channel_lifecycle));
}

Status write_channel_lifecycle(const SafeId& channel_id, const ChannelLifecycle& record) {
  // Mode 0600 gives read and write access to the file's owner only.
  return write_file_atomic(channel_lifecycle_path(channel_id), encode_channel_lifecycle(record), 0600);
}

Result<ChannelLifecycle> begin_channel_drain(const SafeId& channel_id) {
  ChannelLifecycle r = read_channel_lifecycle(channel_id).value_or(ChannelLifecycle{});
  // An existing drain is returned untouched, so draining_since_unix keeps its first start time
  // when a drain is requested again after an unfinished purge.
  if (r.draining) return r;
  r.draining = true;
  r.draining_since_unix = now_unix();
  // On a failed write only the error is returned; the changed record never leaves this function.
  if (auto st = write_channel_lifecycle(channel_id, r); !st) return std::unexpected(st.error());
  return r;
}

Result<ChannelLifecycle> advance_channel_epoch(const SafeId& channel_id) {
  ChannelLifecycle r = read_channel_lifecycle(channel_id).value_or(ChannelLifecycle{});
  // Counts up from whatever was read, so a channel with no usable record gets epoch 1. For
  // example, {epoch 2, draining true} becomes {epoch 3, draining false, draining_since 0,
  // epoch_since now}.
  r.epoch += 1;
  r.epoch_since_unix = now_unix();
  r.draining = false;
  r.draining_since_unix = 0;
  if (auto st = write_channel_lifecycle(channel_id, r); !st) return std::unexpected(st.error());
  return r;
}

Result<AdmissionTicket> admit_channel_work(const SafeId& channel_id,
                                           const std::optional<LifecycleClaim>& claim) {
  // The reset check comes before any lifecycle or channel state is read.
  if (reset_in_progress()) return std::unexpected(CommandError::usage(std::string(kResetInProgress)));

  std::string lifecycle_id;
  // With a claim, its own lifecycle id must pass the binding check; without one, the home's
  // current id is used, and failing to get it refuses admission.
  if (claim) {
    if (auto bound = check_lifecycle_binding(claim->lifecycle_id); !bound)
      return std::unexpected(bound.error());
    lifecycle_id = claim->lifecycle_id;
  } else {
    auto current = current_lifecycle_id();
    if (!current) return std::unexpected(current.error());
    lifecycle_id = current->id;
  }

  ChannelLifecycle r = read_channel_lifecycle(channel_id).value_or(ChannelLifecycle{});
  if (r.draining)
    return std::unexpected(
        refusal(channel_id, "the channel is draining (a purge is in progress or was left unfinished)"));
  // A claim made at time 1000 against an epoch opened at 1200 is refused because a purge finished
  // after the claim; equal times are admitted.
  if (claim && r.epoch_since_unix > claim->claimed_at)
    return std::unexpected(
        refusal(channel_id, "the channel's current lifecycle epoch opened after this work was claimed"));
  // The epoch seen now is what recheck_channel_admission later compares against.
  return AdmissionTicket{channel_id, std::move(lifecycle_id), r.epoch};
}

Status recheck_channel_admission(const AdmissionTicket& ticket) {
  if (reset_in_progress()) return std::unexpected(CommandError::usage(std::string(kResetInProgress)));
  auto current = current_lifecycle_id();
  // A failed lookup is not reported as its own error. It is compared as an empty id, which gives
  // the re-initialized refusal for any ticket with a non-empty id.
  std::string current_id = current ? current->id : std::string();
  if (current_id != ticket.lifecycle_id)
    return std::unexpected(
        refusal(ticket.channel_id, "the Korvel home was re-initialized since this work was admitted"));
  ChannelLifecycle r = read_channel_lifecycle(ticket.channel_id).value_or(ChannelLifecycle{});
  if (r.draining) return std::unexpected(refusal(ticket.channel_id, "the channel is draining"));
  // Any difference refuses. A ticket for epoch 3 fails once the record shows 4.
  if (r.epoch != ticket.epoch)
    return std::unexpected(
        refusal(ticket.channel_id, "the channel's data was purged since this work was admitted"));
  return {};
}

}  // namespace korvel
