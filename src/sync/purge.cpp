#include "sync/purge.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "backend/credentials.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "platform/tree_remove.hpp"
#include "sync/links.hpp"
#include "sync/mirror_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChannelStillHeld =
    "transfer workers still hold this channel; the purge is unfinished and resumes at the next sync or `korvel mirror forget`";
constexpr auto kCredentialsPollStep = std::chrono::milliseconds(25);

// What a local purge leaves: the locks that fence it and the lifecycle
// that records its outcome.
constexpr std::string_view kKeptEntries[] = {"locks", "sync.lock", "sync.lock.holder.json", "lifecycle"};

MirrorPurgeError other(std::string text) { return {MirrorPurgeErrorKind::Other, std::move(text)}; }
MirrorPurgeError other(const CommandError& error) { return other(error.text()); }

std::string waited(std::uint64_t wait_secs) { return std::to_string(wait_secs) + "s"; }

// Canonical paths when both resolve, else the paths as given.
bool is_own_home(const fs::path& home, const fs::path& own) {
  std::error_code given_ec, own_ec;
  fs::path given_canonical = fs::canonical(home, given_ec);
  fs::path own_canonical = fs::canonical(own, own_ec);
  if (!given_ec && !own_ec) return given_canonical == own_canonical;
  return home == own;
}

// The channel mirrors and workspace stores as lock names, each list in
// byte order; links are never followed, so a linked entry is no mirror.
struct PurgeTargets {
  std::vector<SafeId> channels;
  std::vector<SafeId> stores;
};

PurgeTargets list_purge_targets() {
  PurgeTargets targets;
  // A linked mirror/ holds no mirrors of this home (nor a .store): it goes
  // as a link with the rest of the home.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(mirror_root(), ec))) return targets;
  for (const std::string& name : channel_dir_names(mirror_root()))
    if (auto id = parse_channel_id(name)) targets.channels.push_back(std::move(*id));
  for (const std::string& name : store_lock_names(store_root()))
    if (auto id = SafeId::parse(name)) targets.stores.push_back(std::move(*id));
  std::sort(targets.channels.begin(), targets.channels.end());
  std::sort(targets.stores.begin(), targets.stores.end());
  return targets;
}

// Every channel lock, then every store lock, each with the whole wait.
// Busy names make the Api refusal; the drains stay set.
Result<std::vector<UniqueFd>> lock_purge_targets(const PurgeTargets& targets, std::uint64_t wait_secs,
                                                 const WaitClock& clock) {
  std::vector<UniqueFd> held;
  std::string busy;
  for (const auto* names : {&targets.channels, &targets.stores}) {
    for (const SafeId& name : *names) {
      auto lock = lock_channel_exclusive_until(name, wait_secs, clock);
      if (!lock) return std::unexpected(lock.error());
      if (*lock)
        held.push_back(std::move(**lock));
      else
        busy += (busy.empty() ? "" : ", ") + name.str();
    }
  }
  if (!busy.empty())
    return std::unexpected(CommandError::api(
        "transfer workers still hold channel(s) " + busy +
        "; admission stays closed for them and nothing was removed; run the purge again once they finish"));
  return held;
}

// Removes every entry of home but the kept ones, in listing order, each
// as a link when it is one. Gives the removed names.
Status remove_home_entries(const fs::path& home, std::vector<std::string>& removed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(home, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(io_error_to_error(ec));
  for (const std::string& name : names) {
    if (std::find(std::begin(kKeptEntries), std::end(kKeptEntries), name) != std::end(kKeptEntries)) continue;
    if (auto failed = remove_tree_nofollow(home / name)) return std::unexpected(io_error_to_error(failed));
    removed.push_back(name);
  }
  return {};
}

}  // namespace

Expected<bool, MirrorPurgeError> finish_channel_purge(const SafeId& channel_id, std::uint64_t wait_secs,
                                                      const WaitClock& clock) {
  auto locked = lock_channel_exclusive_until(channel_id, wait_secs, clock);
  if (!locked) return std::unexpected(other(locked.error()));
  if (!*locked) return std::unexpected(other(std::string(kChannelStillHeld)));
  const UniqueFd channel_lock = std::move(**locked);
  auto removed = check_channel_mirror_dir(mirror_root(), channel_id.str());
  if (!removed) return std::unexpected(other(removed.error()));
  if (auto next = advance_channel_epoch(channel_id); !next) return std::unexpected(other(next.error()));
  return *removed;
}

Expected<bool, MirrorPurgeError> purge_channel_mirror(std::string_view channel_id, std::uint64_t wait_secs,
                                                      const WaitClock& clock) {
  auto id = parse_channel_id(channel_id);
  if (!id) return std::unexpected(MirrorPurgeError{MirrorPurgeErrorKind::InvalidInput, "not a channel id"});

  auto taken = try_sync_lock(wait_secs, "mirror purge", clock);
  if (!taken) return std::unexpected(other(taken.error()));
  if (!*taken)
    return std::unexpected(
        other("the machine sync lock stayed busy (" + describe_sync_lock_holder(now_unix()) + ")"));
  // Its end, on every way out and after the channel lock has closed,
  // removes the holder record and then closes the lock.
  const SyncLock sync_lock = std::move(**taken);

  // Drain before waiting: workers that finish let go, and none is admitted
  // in between.
  if (auto drain = begin_channel_drain(*id); !drain) return std::unexpected(other(drain.error()));
  return finish_channel_purge(*id, wait_secs, clock);
}

Result<std::vector<std::string>> purge_local_state(const fs::path& home, std::uint64_t wait_secs,
                                                   const WaitClock& clock) {
  const fs::path own = korvel_home();
  if (!is_own_home(home, own))
    return std::unexpected(CommandError::usage("refusing to purge " + home.string() +
                                               ": it is not this process's Korvel home (" + own.string() +
                                               ")"));
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return std::vector<std::string>{};

  auto taken = try_sync_lock(wait_secs, "local purge", clock);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken)
    return std::unexpected(CommandError::api("the machine sync lock stayed busy (" +
                                             describe_sync_lock_holder(now_unix()) +
                                             "); nothing was removed"));
  // Declared first: every other lock closes before the holder record goes.
  SyncLock sync_lock = std::move(**taken);

  // Keeps a login, logout or refresh from writing credentials.json while
  // it goes.
  auto credentials_lock = lock_credentials();
  if (!credentials_lock) return std::unexpected(credentials_lock.error());
  auto credentials_free =
      try_lock_until(credentials_lock->get(), LockKind::Exclusive, wait_secs, kCredentialsPollStep, clock);
  if (!credentials_free) return std::unexpected(credentials_free.error());
  if (!*credentials_free)
    return std::unexpected(
        CommandError::api("a login, logout or credential refresh held the credentials for " +
                          waited(wait_secs) + "; nothing was removed; run the purge again"));

  auto admission = acquire_admission_exclusive(wait_secs, clock);
  if (!admission) return std::unexpected(admission.error());
  if (!*admission)
    return std::unexpected(CommandError::api(
        "a state-creating operation (a hook, a child recording its outcome) held admission for " +
        waited(wait_secs) + "; nothing was removed; run the purge again"));

  const PurgeTargets targets = list_purge_targets();
  for (const auto* names : {&targets.channels, &targets.stores})
    for (const SafeId& name : *names)
      if (auto drain = begin_channel_drain(name); !drain) return std::unexpected(drain.error());
  auto channel_locks = lock_purge_targets(targets, wait_secs, clock);
  if (!channel_locks) return std::unexpected(channel_locks.error());

  std::vector<std::string> removed;
  for (const SafeId& channel : targets.channels) {
    if (auto gone = check_channel_mirror_dir(mirror_root(), channel); !gone)
      return std::unexpected(gone.error());
    if (auto next = advance_channel_epoch(channel); !next) return std::unexpected(next.error());
    removed.push_back("mirror of channel " + channel.str());
  }
  if (auto rest = remove_home_entries(home, removed); !rest) return std::unexpected(rest.error());
  for (const SafeId& store : targets.stores)
    if (auto next = advance_channel_epoch(store); !next) return std::unexpected(next.error());
  if (auto fresh = start_fresh_lifecycle(); !fresh) return std::unexpected(fresh.error());

  channel_locks->clear();
  admission->reset();
  credentials_lock->reset();
  sync_lock.release();
  return removed;
}

}  // namespace korvel
