/*
 * Keeps the service cooldown that refuses requests after a 429, or after a 503 that carries
 * Retry-After. A cooldown is stored in a file under the home, shared by processes, and in the
 * ServiceState of this process; readers take whichever of the two ends later.
 * record_service_response runs after each answer: a limiting status starts or extends the cooldown
 * under the file lock, and a status below 500 removes one that has expired. check_cooldown turns
 * an active cooldown into a 429 transfer error. When the file cannot be written, the cooldown
 * stays in the process, and a note records why.
 */
#include "backend/cooldown.hpp"

#include <cmath>
#include <limits>

#include "backend/retry_after.hpp"
#include "foundation/error_class.hpp"
#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// The later-ending of two optional cooldowns; the second wins only when it
// ends strictly later.
std::optional<Cooldown> later_of(const std::optional<Cooldown>& file,
                                 const std::optional<Cooldown>& process) {
  // When the two end at the same time, the file's cooldown wins.
  if (file && process) return process->until_unix > file->until_unix ? process : file;
  return file ? file : process;
}

void start_or_extend(ServiceState& state, std::uint16_t status, const std::optional<std::string>& value,
                     double now) {
  // The lock is taken before the previous cooldown is read, so two processes extending at once
  // cannot start from the same count; its result is judged only after the next cooldown has been
  // worked out.
  auto lock = lock_cooldown_file(state.claim);

  std::optional<Cooldown> previous = later_of(read_cooldown(), process_cooldown(state));
  Cooldown next;
  // The count saturates at the uint32 maximum instead of wrapping to 0.
  next.consecutive = previous ? (previous->consecutive == std::numeric_limits<std::uint32_t>::max()
                                     ? previous->consecutive
                                     : previous->consecutive + 1)
                              : 1;
  std::optional<double> wait;
  if (value) wait = retry_after_wait(*value, now);
  // A readable Retry-After sets the wait; otherwise the wait is a jittered backoff on the
  // consecutive count.
  if (wait) {
    next.source = "retry_after";
  } else {
    next.source = "backoff";
    wait = backoff_wait(next.consecutive, jitter_factor());
  }
  if (*wait < 1.0) wait = 1.0;
  // An existing cooldown is never shortened: with the previous one ending at now+120 and a
  // Retry-After of 10, it still ends at now+120.
  next.until_unix = std::max(now + *wait, previous ? previous->until_unix : 0.0);
  // since_unix keeps the start of a cooldown that is still running. An expired one still present
  // restarts since_unix at now, though consecutive still counts on from it.
  next.since_unix = previous && now < previous->until_unix ? previous->since_unix : now;
  next.status = status;

  if (!lock) {
    note_cooldown_unrecorded(state, next, lock.error());
    return;
  }
  if (!*lock) {  // the claimed lifecycle has ended: keep it in this process only
    set_process_cooldown(state, next);
    return;
  }
  if (auto written = write_file_atomic(cooldown_path(), encode_cooldown(next), 0600); !written) {
    note_cooldown_unrecorded(state, next, written.error());
    return;
  }
  std::lock_guard guard(state.cooldown_mutex);
  // The process copy is dropped once the file holds a cooldown that ends as late or later; a
  // process copy that ends later is kept.
  if (state.cooldown && !(next.until_unix < state.cooldown->until_unix)) state.cooldown.reset();
  std::lock_guard note_guard(state.note_mutex);
  // A successful write clears any earlier note about a cooldown that could not be recorded.
  state.cooldown_note.reset();
}

void clear_expired(ServiceState& state, double now) {
  {
    std::lock_guard guard(state.cooldown_mutex);
    // The process copy is removed once until_unix is at or before now.
    if (state.cooldown && !(state.cooldown->until_unix > now)) state.cooldown.reset();
  }
  // Every answered request comes here, and almost always there is no
  // expired cooldown to remove. The file is replaced whole, never edited,
  // so a look without the locks is safe; they are taken only to remove
  // one, and the look is then made again under them.
  if (auto seen = read_cooldown(); !seen || seen->until_unix > now) return;
  auto lock = lock_cooldown_file(state.claim);
  if (!lock || !*lock) return;
  if (auto stored = read_cooldown(); stored && !(stored->until_unix > now)) {
    std::error_code ec;
    // A failed removal is ignored, and the expired file is tried again after a later answer.
    std::filesystem::remove(cooldown_path(), ec);
  }
}

}  // namespace

std::string encode_cooldown(const Cooldown& c) {
  OrderedJson out = OrderedJson::object();
  out["until_unix"] = c.until_unix;
  out["source"] = c.source;
  out["status"] = c.status;
  out["consecutive"] = c.consecutive;
  out["since_unix"] = c.since_unix;
  return json::dump_compact(out);
}

std::expected<Cooldown, std::string> parse_cooldown(std::string_view text) {
  return parse_record(text, "Cooldown", [](StrictFields& f) {
    // The fields follow the member order of Cooldown: until_unix, source, status, consecutive,
    // since_unix.
    return Cooldown{f.number("until_unix"), f.text("source"), f.integer<std::uint16_t>("status"),
                    f.integer<std::uint32_t>("consecutive"), f.number("since_unix")};
  });
}

std::optional<Cooldown> read_cooldown() {
  // A cooldown that cannot be read holds nothing back: the next 429 writes
  // a new one.
  return or_absent(read_record_file(cooldown_path(), parse_cooldown));
}

std::optional<Cooldown> process_cooldown(ServiceState& state) {
  std::lock_guard guard(state.cooldown_mutex);
  return state.cooldown;
}

void set_process_cooldown(ServiceState& state, const Cooldown& c) {
  std::lock_guard guard(state.cooldown_mutex);
  if (!state.cooldown || c.until_unix > state.cooldown->until_unix) state.cooldown = c;
}

void note_cooldown_unrecorded(ServiceState& state, const Cooldown& c, const CommandError& error) {
  set_process_cooldown(state, c);
  std::lock_guard guard(state.note_mutex);
  state.cooldown_note = CooldownNote{
      "the service cooldown could not be recorded for the home: " + error.text(), classify_error(error)};
}

std::optional<CooldownNote> cooldown_note(ServiceState& state) {
  std::lock_guard guard(state.note_mutex);
  return state.cooldown_note;
}

std::optional<Cooldown> active_cooldown(ServiceState& state, double now) {
  std::optional<Cooldown> chosen = later_of(read_cooldown(), process_cooldown(state));
  if (chosen && chosen->until_unix > now) return chosen;
  return std::nullopt;
}

std::optional<std::uint64_t> cooldown_remaining_secs(ServiceState& state, double now) {
  auto c = active_cooldown(state, now);
  if (!c) return std::nullopt;
  double left = std::ceil(c->until_unix - now);
  if (!(left >= 1.0)) return 1;
  // Times at or beyond the uint64 range come back as its maximum instead of overflowing the cast.
  if (left >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(left);
}

namespace {
constexpr std::string_view kCooldownRefusal = "service cooldown in force until ";
}  // namespace

bool is_cooldown_refusal(const CommandError& error) {
  // The opening words set this file's own refusals apart from other faults tagged http 429.
  return fault_is(error, "http", "429") && error.text().starts_with(kCooldownRefusal);
}

Status check_cooldown(ServiceState& state) {
  auto c = active_cooldown(state, now_unix());
  if (!c) return {};
  return std::unexpected(CommandError::transfer(
      {std::string(kCooldownRefusal) + format_utc(c->until_unix) + " (" + c->source + ", HTTP " +
           std::to_string(c->status) + "); nothing is requested before then",
       "http", "429"}));
}

void record_service_response(ServiceState& state, std::uint16_t status,
                             const std::optional<std::string>& retry_after) {
  double now = now_unix();
  // A 503 without Retry-After, like any other 500-or-above status, neither starts a cooldown nor
  // clears an expired one.
  if (status == 429 || (status == 503 && retry_after)) {
    start_or_extend(state, status, retry_after, now);
  } else if (status < 500) {
    clear_expired(state, now);
  }
}

Result<std::optional<CooldownLock>> lock_cooldown_file(const std::optional<LifecycleClaim>& claim) {
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return std::unexpected(admission.error());
  // An ended lifecycle gives an empty lock rather than an error; the admission taken above is
  // released on return, and callers keep the cooldown in the process only.
  if (claim && !check_lifecycle_binding(claim->lifecycle_id)) return std::optional<CooldownLock>();
  auto fd = open_and_lock(cooldown_lock_path(), LockKind::Exclusive);
  if (!fd) return std::unexpected(fd.error());
  // The lock holds both the admission and the locked file descriptor for as long as the caller
  // keeps it.
  return std::optional<CooldownLock>(CooldownLock{std::move(*admission), std::move(*fd)});
}

std::optional<std::string> retry_after_value(const HttpResponse& response) {
  auto value = response.header("Retry-After");
  // A header with characters that are not visible ASCII is treated as absent, so the cooldown
  // falls back to backoff.
  if (!value || !ascii::visible(*value)) return std::nullopt;
  return value;
}

}  // namespace korvel
