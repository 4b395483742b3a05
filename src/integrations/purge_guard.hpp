// The refusals that keep a purge of local state away from a directory that
// is not a korvel state home: the user's home or one above it, the clients'
// own directories, the installation itself, a repository, or a directory
// nothing shows to be korvel's. Both the uninstall's --purge-local and the
// operator's reset check them before anything is removed.
#pragma once

#include <filesystem>
#include <limits>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// What an empty state home proves.
enum class EmptyHome {
  Passes,   // nothing would be removed, so nothing needs proving
  Refused,  // it still has to show that it is a state home
};

struct PurgeTarget {
  std::filesystem::path user_home;   // canonical
  std::filesystem::path state_home;  // canonical; this process's own state home
  std::filesystem::path executable;  // canonical path of the running program
  // A lifecycle id proves the home only when it was minted before this
  // (an admitted command mints one wherever it runs).
  double lifecycle_before = std::numeric_limits<double>::infinity();
  EmptyHome empty = EmptyHome::Refused;
};

// Whether inner is outer or lies below it, compared component by component
// ("/a/bc" is not inside "/a/b").
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Whether a top-level name of a state home is lock or lifecycle
// bookkeeping: locks, lifecycle, sync.lock, sync.lock.holder.json.
bool is_bookkeeping_entry(std::string_view name);

// Whether the state home holds anything but its bookkeeping.
bool holds_purgeable_state(const std::filesystem::path& state_home);

// Usage with the first refusal's reason, in this order: the user's home at
// or below the state home; the state home in ~/.claude, ~/.codex or
// ~/.agents; the executable inside it; a .git entry in it.
Status check_purge_location(const PurgeTarget& target);
// Usage unless the state home is ~/.korvel or shows that it is one: a
// complete sign-in, a classified integration record or an old enough
// lifecycle id (read from the active state home, which must be it).
Status check_state_home_proven(const PurgeTarget& target);
// check_purge_location, then check_state_home_proven.
Status check_purge_target(const PurgeTarget& target);

}  // namespace korvel
