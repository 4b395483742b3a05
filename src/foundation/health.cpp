/*
 * Keeps each channel's health record, a JSON file in the channel directory. record_channel_health
 * rewrites it from the previous record and a HealthAttempt: failure counters and the last error
 * carry over between attempts and reset on a clean one. channel_health_json turns a record into
 * the outward view, with times as UTC text and a derived persistent flag, and
 * deserialize_health_view reads that view back.
 */
#include "foundation/health.hpp"

#include <limits>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

std::expected<LastError, std::string> parse_last_error(const Json& v) {
  StrictFields f(v, "LastError");
  return f.result(LastError{f.text("class"), f.nullable_text("code"), f.number("at_unix")});
}

std::expected<HealthError, std::string> parse_health_error(const Json& v) {
  StrictFields f(v, "HealthError");
  return f.result(HealthError{f.text("class"), f.text("at"), f.nullable_text("code")});
}

// Zero or negative seconds become null rather than a formatted date.
Json utc_or_null(double secs) { return secs > 0 ? Json(format_utc(secs)) : Json(nullptr); }

// Saturating increment: the maximum stays at the maximum instead of wrapping to 0.
std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// A channel counts as persistently failing after three or more consecutive failures, with any
// parked or incomplete sessions, or when its last error needs a person; two failures alone do not
// count.
bool persistent(const ChannelHealth& h) {
  return h.consecutive_failures > 2 || h.parked != 0 || h.sessions_incomplete != 0 ||
         (h.last_error && needs_person(*h.last_error));
}

}  // namespace

// Every counter is written even when zero; last_error is written only when present, and inside it
// code only when present.
std::string encode_channel_health(const ChannelHealth& h) {
  OrderedJson j;
  j["version"] = h.version;
  j["last_attempt_unix"] = h.last_attempt_unix;
  j["last_progress_unix"] = h.last_progress_unix;
  j["last_clean_unix"] = h.last_clean_unix;
  j["sessions_complete"] = h.sessions_complete;
  j["sessions_incomplete"] = h.sessions_incomplete;
  j["consecutive_failures"] = h.consecutive_failures;
  j["same_cause_failures"] = h.same_cause_failures;
  j["parked"] = h.parked;
  if (h.last_error) {
    OrderedJson e;
    e["class"] = h.last_error->cls;
    if (h.last_error->code) e["code"] = *h.last_error->code;
    e["at_unix"] = h.last_error->at_unix;
    j["last_error"] = std::move(e);
  }
  return json::dump_pretty(j);
}

// Each counter and time falls back to its ChannelHealth default when absent, so a record missing
// fields still parses.
std::expected<ChannelHealth, std::string> parse_channel_health(std::string_view text) {
  return parse_record(text, "ChannelHealth", [](StrictFields& f) {
    ChannelHealth h;
    h.version = f.integer_or("version", h.version);
    h.last_attempt_unix = f.number_or("last_attempt_unix", h.last_attempt_unix);
    h.last_progress_unix = f.number_or("last_progress_unix", h.last_progress_unix);
    h.last_clean_unix = f.number_or("last_clean_unix", h.last_clean_unix);
    h.sessions_complete = f.integer_or("sessions_complete", h.sessions_complete);
    h.sessions_incomplete = f.integer_or("sessions_incomplete", h.sessions_incomplete);
    h.consecutive_failures = f.integer_or("consecutive_failures", h.consecutive_failures);
    h.same_cause_failures = f.integer_or("same_cause_failures", h.same_cause_failures);
    h.parked = f.integer_or("parked", h.parked);
    if (const Json* e = f.nullable("last_error")) h.last_error = f.take(parse_last_error(*e));
    return h;
  });
}

std::optional<ChannelHealth> read_channel_health(const std::filesystem::path& channel_dir) {
  // A health record that cannot be used is no health recorded yet.
  return or_absent(read_record_file(channel_health_path(channel_dir), parse_channel_health));
}

Status record_channel_health(const std::filesystem::path& channel_dir, const HealthAttempt& attempt,
                             double at) {
  // A missing or unreadable record starts from defaults, so a damaged file is overwritten instead
  // of blocking the update.
  ChannelHealth h = read_channel_health(channel_dir).value_or(ChannelHealth{});
  h.version = 1;
  h.last_attempt_unix = at;
  h.sessions_complete = attempt.sessions_complete;
  h.sessions_incomplete = attempt.sessions_incomplete;
  h.parked = attempt.parked;
  // Progress and cleanliness are recorded separately: an attempt can make progress and still fail.
  if (attempt.made_progress) h.last_progress_unix = at;
  if (attempt.clean) {
    h.last_clean_unix = at;
    h.consecutive_failures = 0;
    h.same_cause_failures = 0;
    h.last_error.reset();
  } else if (attempt.failure) {
    const HealthFailure& f = *attempt.failure;
    h.consecutive_failures = bump(h.consecutive_failures);
    // Same cause means the same class and the same code, and two absent codes match. E.g.
    // "http"/"503" followed by "http"/"502" restarts the count at 1, while a second "http"/"503"
    // raises it to 2.
    bool same = h.last_error && h.last_error->cls == f.cls && h.last_error->code == f.code;
    h.same_cause_failures = same ? bump(h.same_cause_failures) : 1;
    h.last_error = LastError{f.cls, f.code, at};
  }
  return write_file_atomic(channel_health_path(channel_dir), encode_channel_health(h), 0600);
}

// The classes "not_logged_in" and "denied" always need a person. Otherwise only the listed codes
// do, and an error with no code never does.
bool needs_person(const LastError& error) {
  if (error.cls == "not_logged_in" || error.cls == "denied") return true;
  if (!error.code) return false;
  const std::string& c = *error.code;
  return c == "integrity_size" || c == "integrity_sha" || c == "client_too_old" || c == "range_invalid";
}

// Unlike the stored record, the view always has a last_error key, null when there is none, and
// always a code key inside it, null when absent.
Json channel_health_json(const ChannelHealth& h) {
  Json view = Json::object();
  view["last_attempt_at"] = utc_or_null(h.last_attempt_unix);
  view["last_progress_at"] = utc_or_null(h.last_progress_unix);
  view["last_clean_sync_at"] = utc_or_null(h.last_clean_unix);
  view["sessions_complete"] = h.sessions_complete;
  view["sessions_incomplete"] = h.sessions_incomplete;
  view["consecutive_failures"] = h.consecutive_failures;
  view["same_cause_failures"] = h.same_cause_failures;
  view["parked"] = h.parked;
  view["persistent"] = persistent(h);
  if (h.last_error) {
    Json e = Json::object();
    e["class"] = h.last_error->cls;
    e["code"] = h.last_error->code ? Json(*h.last_error->code) : Json(nullptr);
    e["at"] = format_utc(h.last_error->at_unix);
    view["last_error"] = std::move(e);
  } else {
    view["last_error"] = nullptr;
  }
  return view;
}

// last_progress_at and same_cause_failures are not read here. A failure in any field leaves f not
// ok, and the whole view is dropped as nullopt.
std::optional<HealthView> deserialize_health_view(const Json& view) {
  StrictFields f(view, "HealthView");
  HealthView v;
  v.last_attempt_at = f.nullable_text("last_attempt_at");
  v.last_clean_sync_at = f.nullable_text("last_clean_sync_at");
  v.sessions_complete = f.integer<std::uint64_t>("sessions_complete");
  v.sessions_incomplete = f.integer<std::uint64_t>("sessions_incomplete");
  v.consecutive_failures = f.integer<std::uint32_t>("consecutive_failures");
  v.parked = f.integer<std::uint64_t>("parked");
  v.persistent = f.flag("persistent");
  if (const Json* e = f.nullable("last_error")) v.last_error = f.take(parse_health_error(*e));
  if (!f.ok()) return std::nullopt;
  return v;
}

}  // namespace korvel
