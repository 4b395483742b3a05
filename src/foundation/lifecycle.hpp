// Lifecycle of the state home: the reset marker, the admission and
// invocation locks, and the lifecycle id minted once per home.
//
// Files under <home>/lifecycle: admission.lock, invocation.lock, reset.json
// (its existence closes admission), id.json, and short-lived mint-* files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/wait_clock.hpp"
#include "platform/fs.hpp"

namespace korvel {

// The record in lifecycle/id.json, keys in this order.
struct LifecycleId {
  std::string id;  // 32 lower-case hex digits
  double created_unix = 0;
};

// The lifecycle under which a piece of work was claimed.
struct LifecycleClaim {
  std::string lifecycle_id;
  double claimed_at = 0;
};

inline constexpr std::string_view kResetInProgress =
    "local reset is in progress; admission remains closed until the operator reopens it";

// True when lifecycle/reset.json can be stat-ed (links followed).
bool reset_in_progress();
bool reset_in_progress_in(const std::filesystem::path& home);

// Opens lifecycle/admission.lock under home (0600; the directory 0777 less
// the umask), without locking it.
Result<UniqueFd> open_admission_lock(const std::filesystem::path& home);
// The admission lock held shared, waiting as long as a reset holds it.
// Refused while a reset is in progress, tested before and after the wait.
Result<UniqueFd> enter_admission_in(const std::filesystem::path& home);
Result<UniqueFd> enter_admission();
// The admission lock held exclusively, polled every 25 ms for wait_secs on
// clock; nullopt when the wait ran out. Does not test the reset marker.
Result<std::optional<UniqueFd>> acquire_admission_exclusive(std::uint64_t wait_secs,
                                                            const WaitClock& clock = steady_wait_clock());

Result<UniqueFd> open_invocation_lock();
// The invocation lock held shared for the life of a command; refused like
// enter_admission_in.
Result<UniqueFd> enter_invocation();
// The invocation lock held exclusively once no admitted command runs,
// polled every 25 ms for up to 30 s; Usage error when one still runs.
Result<UniqueFd> wait_invocations_drained();

// id.json; missing, unreadable or unusable reads as absent.
std::optional<LifecycleId> read_lifecycle_id();
// 16 random bytes as 32 lower-case hex digits.
std::string new_lifecycle_id();
// One compact line, keys in declaration order.
std::string encode_lifecycle_id(const LifecycleId& record);
// Both keys required, others ignored; an empty id is no record.
[[nodiscard]] std::expected<LifecycleId, std::string> parse_lifecycle_id(std::string_view text);
// The home's lifecycle id, minting it when there is none. Racing minters
// publish through a hard link, so exactly one id wins and all return it.
Result<LifecycleId> current_lifecycle_id();
// Refuses work claimed under another lifecycle id (or before there was one)
// and everything while a reset is in progress. Never mints.
Status check_lifecycle_binding(std::string_view claimed_id);
// enter_admission plus, with a claim, check_lifecycle_binding; nullopt on
// any refusal or failure.
std::optional<UniqueFd> admit_state_change(const std::optional<LifecycleClaim>& claim);
// Removes lifecycle/channels and writes a new id.json over any old one.
Result<LifecycleId> start_fresh_lifecycle();

}  // namespace korvel
