/*
 * Guards the life of the state home: a reset marker file, two lock files taken shared by ordinary
 * work and exclusively by a reset, and a random id minted once per home. Entry for ordinary work
 * goes through enter_shared, which tests the marker, waits for a shared lock and tests again. The
 * exclusive side polls with try_lock_until instead of blocking, so a reset either gets the lock in
 * time or reports that it did not. Work claimed earlier carries a lifecycle id, and
 * check_lifecycle_binding compares it with id.json, so start_fresh_lifecycle makes every older
 * claim fail.
 */
#include "foundation/lifecycle.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

constexpr auto kExclusivePollStep = std::chrono::milliseconds(25);
constexpr std::uint64_t kDrainWaitSecs = 30;

// The one refusal used both at entry and in check_lifecycle_binding, so every refusal during a
// reset is the same Usage error.
CommandError reset_refusal() { return CommandError::usage(std::string(kResetInProgress)); }

// Shared entry into one of the two lifecycle locks: marker test, blocking
// shared lock, marker test again.
Result<UniqueFd> enter_shared(const std::filesystem::path& home, const std::filesystem::path& lock) {
  // The first test refuses at once instead of queueing behind a reset that already holds the lock
  // exclusively.
  if (reset_in_progress_in(home)) return std::unexpected(reset_refusal());
  auto fd = open_and_lock(lock, LockKind::Shared);
  if (!fd) return std::unexpected(fd.error());
  // The second test catches a marker written while this call was blocked, so a wait that ends
  // after a reset began is still refused.
  if (reset_in_progress_in(home)) return std::unexpected(reset_refusal());
  return std::move(*fd);
}

// Both minting paths use this, so a fresh record always pairs a new random id with the current
// time.
LifecycleId mint_record() { return LifecycleId{new_lifecycle_id(), now_unix()}; }

}  // namespace

bool reset_in_progress_in(const std::filesystem::path& home) {
  struct stat st;
  // Any stat failure, not only a missing file, reads as no reset in progress.
  return ::stat(reset_marker_path(home).c_str(), &st) == 0;
}

bool reset_in_progress() { return reset_in_progress_in(korvel_home()); }

Result<UniqueFd> open_admission_lock(const std::filesystem::path& home) {
  return open_lock_file(admission_lock_path(home));
}

Result<UniqueFd> enter_admission_in(const std::filesystem::path& home) {
  return enter_shared(home, admission_lock_path(home));
}

Result<UniqueFd> enter_admission() { return enter_admission_in(korvel_home()); }

Result<std::optional<UniqueFd>> acquire_admission_exclusive(std::uint64_t wait_secs, const WaitClock& clock) {
  auto fd = open_admission_lock(korvel_home());
  if (!fd) return std::unexpected(fd.error());
  auto taken = try_lock_until(fd->get(), LockKind::Exclusive, wait_secs, kExclusivePollStep, clock);
  if (!taken) return std::unexpected(taken.error());
  // A wait that ran out is a success holding nullopt, so callers can tell a timeout from a failure
  // to open or lock.
  if (!*taken) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(*fd));
}

Result<UniqueFd> open_invocation_lock() { return open_lock_file(invocation_lock_path()); }

Result<UniqueFd> enter_invocation() {
  auto home = korvel_home();
  return enter_shared(home, invocation_lock_path(home));
}

Result<UniqueFd> wait_invocations_drained() {
  auto fd = open_invocation_lock();
  if (!fd) return std::unexpected(fd.error());
  // The exclusive lock is granted only once no process holds it shared, which means every command
  // that entered through enter_invocation has released it.
  auto taken = try_lock_until(fd->get(), LockKind::Exclusive, kDrainWaitSecs, kExclusivePollStep);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken)
    return std::unexpected(
        CommandError::usage("an admitted command is still running; reset remains closed and can be resumed"));
  return std::move(*fd);
}

std::optional<LifecycleId> read_lifecycle_id() {
  // An unusable record reads as none; current_lifecycle_id then fails on
  // it rather than mint a second id.
  return or_absent(read_record_file(lifecycle_id_path(), parse_lifecycle_id));
}

std::string new_lifecycle_id() { return hex_lower(random::bytes(16)); }

std::string encode_lifecycle_id(const LifecycleId& record) {
  OrderedJson j;
  j["id"] = record.id;
  j["created_unix"] = record.created_unix;
  return json::dump_compact(j);
}

std::expected<LifecycleId, std::string> parse_lifecycle_id(std::string_view text) {
  auto record = parse_record(text, "LifecycleId", [](StrictFields& f) {
    return LifecycleId{f.text("id"), f.number("created_unix")};
  });
  // An empty id is refused so that it can never equal an empty claimed id in
  // check_lifecycle_binding.
  if (record && record->id.empty()) return std::unexpected("the lifecycle id is empty");
  return record;
}

Result<LifecycleId> current_lifecycle_id() {
  if (auto existing = read_lifecycle_id()) return *existing;

  LifecycleId minted = mint_record();
  auto target = lifecycle_id_path();
  if (auto st = create_dir_all(lifecycle_dir(), 0777); !st) return std::unexpected(st.error());

  // Write a private candidate, then publish it with a hard link: link never
  // replaces an existing file, so the first minter wins.
  auto candidate = lifecycle_mint_path(::getpid(), minted.id);
  // The candidate's name includes the pid and the new id, so racing minters never write to the
  // same candidate.
  if (auto st = write_file_atomic(candidate, encode_lifecycle_id(minted), 0600); !st)
    return std::unexpected(st.error());
  int rc = ::link(candidate.c_str(), target.c_str());
  // errno is saved before the remove below, which may overwrite it.
  int link_errno = errno;
  std::error_code ec;
  // The candidate is removed whatever the outcome; after a successful link the record stays
  // reachable under target.
  std::filesystem::remove(candidate, ec);
  if (rc == 0) return minted;
  // EEXIST means another minter published first; returning its record gives every racer the same
  // id.
  if (link_errno == EEXIST) {
    if (auto winner = read_lifecycle_id()) return *winner;
    std::string message = "the lifecycle record exists but cannot be read";
    // The read error is added to the message to show why the existing record failed.
    if (auto text = read_file(target); !text) message += " (" + text.error().error.text() + ")";
    return std::unexpected(CommandError::other(std::move(message)));
  }
  return std::unexpected(io_error_to_error(link_errno));
}

Status check_lifecycle_binding(std::string_view claimed_id) {
  if (reset_in_progress()) return std::unexpected(reset_refusal());
  auto stored = read_lifecycle_id();
  // A missing record is refused, not minted: a claim can only have come from an id that existed
  // when the work was claimed.
  if (!stored)
    return std::unexpected(CommandError::usage("work claimed before this Korvel home existed is refused"));
  if (stored->id != claimed_id)
    return std::unexpected(CommandError::usage(
        "work claimed under an earlier Korvel lifecycle is refused (the home was purged or re-initialized since)"));
  return {};
}

std::optional<UniqueFd> admit_state_change(const std::optional<LifecycleClaim>& claim) {
  auto fd = enter_admission_in(korvel_home());
  if (!fd) return std::nullopt;
  // A refused binding drops its error; the caller only sees nullopt, and the shared lock is not
  // handed back.
  if (claim && !check_lifecycle_binding(claim->lifecycle_id)) return std::nullopt;
  return std::move(*fd);
}

Result<LifecycleId> start_fresh_lifecycle() {
  std::error_code ec;
  // Errors are ignored through ec, so a missing directory does not stop the new id from being
  // written.
  std::filesystem::remove_all(channel_lifecycles_dir(), ec);
  LifecycleId minted = mint_record();
  if (auto st = write_file_atomic(lifecycle_id_path(), encode_lifecycle_id(minted), 0600); !st)
    return std::unexpected(st.error());
  return minted;
}

}  // namespace korvel
