// Deleting a whole workspace from its owner's machine: each channel's
// deletion in workspace-purge mode, the rest of the store, the backend's
// purge and the default workspace. Run again, it resumes a deletion that
// has started; with --export it freezes and exports first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

// The owner deletes the workspace; --confirm must equal its id. The
// confirm and owner checks hold for --dry-run too.
Status cmd_workspace_delete(const workspace_cmd::Delete& command);

// "#{name} ({state}): {n} object(s), {bytes}" from a dry-run channel entry.
std::string channel_store_line(const Json& entry);

// The store-emptying loop gives up after this many rounds.
inline constexpr std::uint64_t kStoreEmptyingRounds = 10'000;

// Deletes what the store still lists, round by round, until a round lists
// no keys or says there are no more. Stops with an Api error when a round
// lists exactly the keys of the round before, or after `rounds` rounds.
// Gives the number of objects deleted.
Result<std::uint64_t> empty_workspace_store(ApiClient& client, const WorkspaceRow& workspace,
                                            std::uint64_t rounds = kStoreEmptyingRounds);

}  // namespace korvel
