// Removing local mirror state behind the channel fences: one channel's
// mirror, or everything in the state home but its locks and lifecycle.
// Both close the channels to new work (draining) before they wait for the
// workers that hold them, and open a new epoch once the data is gone, so
// nothing admitted before a purge writes into a channel after it. Every
// lock wait of a purge counts and sleeps on the clock it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "foundation/wait_clock.hpp"

namespace korvel {

// The wait a mirror purge gives the machine sync lock and the channel lock.
inline constexpr std::uint64_t kMirrorPurgeWaitSecs = 90;
// The wait a sync gives a channel's (or a store's) exclusive lock to finish
// a purge it finds left draining; a lock still busy leaves it to admission.
inline constexpr std::uint64_t kInterruptedPurgeWaitSecs = 5;

// Why a mirror purge failed. Callers put the text into their own messages.
enum class MirrorPurgeErrorKind { InvalidInput, Other };
struct MirrorPurgeError {
  MirrorPurgeErrorKind kind = MirrorPurgeErrorKind::Other;
  std::string text;
  bool operator==(const MirrorPurgeError&) const = default;
};

// The end of a channel purge, once the channel is draining: waits up to
// wait_secs for its exclusive lock, removes mirror/<channel id> without
// following links and opens the next epoch, then lets the lock go. A busy
// lock, a path that is no directory or a failed write leaves it draining.
Expected<bool, MirrorPurgeError> finish_channel_purge(const SafeId& channel_id, std::uint64_t wait_secs,
                                                      const WaitClock& clock = steady_wait_clock());

// Removes mirror/<channel id> under the machine sync lock ("mirror purge")
// and the channel lock, each waited for up to wait_secs: drains the
// channel, removes the directory without following links, opens the next
// epoch. true when a mirror was removed, false when there was none (the
// epoch still advances). InvalidInput "not a channel id" touches nothing;
// a busy sync lock changes nothing; a busy channel lock or a path that is
// not a directory leaves the channel draining. Never waits for the sync
// lock while holding a channel lock.
Expected<bool, MirrorPurgeError> purge_channel_mirror(std::string_view channel_id, std::uint64_t wait_secs,
                                                      const WaitClock& clock = steady_wait_clock());

// Empties this process's state home (home must be it, compared by
// canonical path; else Usage, nothing locked) of everything but locks/,
// sync.lock, sync.lock.holder.json and lifecycle/, after taking the machine
// sync lock ("local purge"), the credentials lock, exclusive admission and
// every channel and store lock, each waited for up to wait_secs. Gives
// "mirror of channel <id>" for each channel mirror (id order), then each
// removed top-level name. Links are removed as links, never followed. A
// home that is missing or no directory gives an empty list. Busy locks are
// Api errors that remove nothing; busy channel locks leave every channel
// and store draining.
Result<std::vector<std::string>> purge_local_state(const std::filesystem::path& home, std::uint64_t wait_secs,
                                                   const WaitClock& clock = steady_wait_clock());

}  // namespace korvel
