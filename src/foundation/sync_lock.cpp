#include "foundation/sync_lock.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(250);

// The sections that threads of this process hold. Kept for the life of the
// process: a lock may still be released by a static's destructor.
struct OwnSections {
  std::mutex mutex;
  std::condition_variable released;
  int held = 0;
  std::uint64_t releases = 0;  // every release counts, so a waiter sees one it raced with
};

OwnSections& own_sections() {
  static OwnSections* const sections = new OwnSections;
  return *sections;
}

// The poll's clock for one wait. While a thread of this process holds the
// lock, a sleep ends as soon as that thread releases it (at the latest
// after the step); while another process holds it, the given clock sleeps
// the whole step.
class SectionWait final : public WaitClock {
 public:
  explicit SectionWait(const WaitClock& clock) : clock_(clock), seen_(releases()) {}

  std::chrono::steady_clock::time_point now() const override { return clock_.now(); }

  void sleep(std::chrono::milliseconds step) const override {
    OwnSections& own = own_sections();
    std::unique_lock lock(own.mutex);
    if (own.releases == seen_ && own.held == 0) {
      lock.unlock();
      clock_.sleep(step);
      lock.lock();
    } else {
      own.released.wait_for(lock, step, [&] { return own.releases != seen_; });
    }
    seen_ = own.releases;  // taken before the next try, so no release between them is missed
  }

 private:
  static std::uint64_t releases() {
    std::lock_guard lock(own_sections().mutex);
    return own_sections().releases;
  }

  const WaitClock& clock_;
  mutable std::uint64_t seen_;
};

}  // namespace

std::string encode_lock_holder(const LockHolder& holder) {
  OrderedJson j;
  j["pid"] = holder.pid;
  j["process_start"] = holder.process_start;
  j["since_unix"] = holder.since_unix;
  j["activity"] = holder.activity;
  return json::dump_compact(j);
}

std::expected<LockHolder, std::string> parse_lock_holder(std::string_view text) {
  return parse_record(text, "LockHolder", [](StrictFields& f) {
    return LockHolder{f.integer<std::int32_t>("pid"), f.integer_or<std::uint64_t>("process_start", 0),
                      f.number("since_unix"), f.text("activity")};
  });
}

SyncLock::SyncLock(UniqueFd fd) : fd_(std::move(fd)) {
  if (!fd_.valid()) return;
  std::lock_guard lock(own_sections().mutex);
  ++own_sections().held;
}

SyncLock& SyncLock::operator=(SyncLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void SyncLock::release() {
  if (!fd_.valid()) return;
  clear_sync_lock_holder();  // before the lock goes, so the next holder finds none
  fd_.reset();
  OwnSections& own = own_sections();
  {
    std::lock_guard lock(own.mutex);
    --own.held;
    ++own.releases;
  }
  own.released.notify_all();
}

void clear_sync_lock_holder() {
  std::error_code ec;
  std::filesystem::remove(sync_lock_holder_path(), ec);
}

Result<std::optional<SyncLock>> try_sync_lock(std::uint64_t wait_secs, std::string_view activity,
                                              const WaitClock& clock) {
  auto fd = open_lock_file(sync_lock_path(), 0666);
  if (!fd) return std::unexpected(fd.error());
  auto taken = try_lock_until(fd->get(), LockKind::Exclusive, wait_secs, kPollStep, SectionWait(clock));
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::optional<SyncLock>();

  LockHolder holder;
  holder.pid = static_cast<std::int32_t>(::getpid());
  holder.process_start = process_start_time(::getpid()).value_or(0);
  holder.since_unix = now_unix();
  holder.activity = std::string(activity);
  // The holder file only describes the lock to people; the lock itself is held.
  (void)write_file_atomic(sync_lock_holder_path(), encode_lock_holder(holder), 0600);
  return std::optional<SyncLock>(SyncLock(std::move(*fd)));
}

Result<SyncLock> acquire_sync_lock(std::string_view activity, std::uint64_t wait_secs,
                                   const WaitClock& clock) {
  auto lock = try_sync_lock(wait_secs, activity, clock);
  if (!lock) return std::unexpected(lock.error());
  if (*lock) return std::move(**lock);
  return std::unexpected(CommandError::api("the machine sync lock stayed busy for " +
                                           std::to_string(wait_secs) + "s (" +
                                           describe_sync_lock_holder(now_unix()) + ")"));
}

std::string describe_sync_lock_holder(double now) {
  // A record that cannot be read describes no holder, like a missing one.
  auto holder = or_absent(read_record_file(sync_lock_holder_path(), parse_lock_holder));
  if (!holder)
    return "no holder record (a tick older than this version, or one that has not written its record yet)";

  double held = now - holder->since_unix;
  if (!(held > 0)) held = 0;
  if (held > 1e18) held = 1e18;
  auto secs = static_cast<std::uint64_t>(std::round(held));

  std::string who = "pid " + std::to_string(holder->pid) + " (" + holder->activity + ")";
  auto start = process_start_time(static_cast<pid_t>(holder->pid));
  if (!start) return "the holder record names " + who + ", which is gone: stale record";
  if (holder->process_start != 0 && *start != holder->process_start)
    return "the holder record names " + who + ", but that pid now belongs to another process: stale record";
  return "held by korvel " + who + " for " + std::to_string(secs) + "s";
}

}  // namespace korvel
