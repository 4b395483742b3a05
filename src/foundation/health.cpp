#include "foundation/health.hpp"

#include <limits>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"

namespace korvel {
namespace {

// A non-negative integer no larger than max.
bool read_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out) {
  if (!v.is_number_integer()) return false;
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
  auto n = v.get<std::uint64_t>();
  if (n > max) return false;
  out = n;
  return true;
}

template <typename T>
bool read_optional_counter(const Json& obj, const char* key, T& field) {
  const Json* v = json::find(obj, key);
  if (!v) return true;
  std::uint64_t n = 0;
  if (!read_unsigned(*v, std::numeric_limits<T>::max(), n)) return false;
  field = static_cast<T>(n);
  return true;
}

bool read_optional_time(const Json& obj, const char* key, double& field) {
  const Json* v = json::find(obj, key);
  if (!v) return true;
  if (!v->is_number()) return false;
  field = v->get<double>();
  return true;
}

// Absent or null gives nullopt in out; text gives the text; else false.
bool read_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  const Json* v = json::find(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<ChannelHealth> parse_channel_health(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  ChannelHealth h;
  bool ok = read_optional_counter(j, "version", h.version) &&
            read_optional_time(j, "last_attempt_unix", h.last_attempt_unix) &&
            read_optional_time(j, "last_progress_unix", h.last_progress_unix) &&
            read_optional_time(j, "last_clean_unix", h.last_clean_unix) &&
            read_optional_counter(j, "sessions_complete", h.sessions_complete) &&
            read_optional_counter(j, "sessions_incomplete", h.sessions_incomplete) &&
            read_optional_counter(j, "consecutive_failures", h.consecutive_failures) &&
            read_optional_counter(j, "same_cause_failures", h.same_cause_failures) &&
            read_optional_counter(j, "parked", h.parked);
  if (!ok) return std::nullopt;
  const Json* e = json::find(j, "last_error");
  if (e && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    const Json* cls = json::find(*e, "class");
    const Json* at = json::find(*e, "at_unix");
    if (!cls || !cls->is_string() || !at || !at->is_number()) return std::nullopt;
    LastError le{cls->get<std::string>(), std::nullopt, at->get<double>()};
    if (!read_optional_text(*e, "code", le.code)) return std::nullopt;
    h.last_error = std::move(le);
  }
  return h;
}

Json utc_or_null(double secs) { return secs > 0 ? Json(format_utc(secs)) : Json(nullptr); }

std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

bool persistent(const ChannelHealth& h) {
  return h.consecutive_failures > 2 || h.parked != 0 || h.sessions_incomplete != 0 ||
         (h.last_error && needs_person(*h.last_error));
}

}  // namespace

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

std::optional<ChannelHealth> read_channel_health(const std::filesystem::path& channel_dir) {
  auto text = read_file(channel_health_path(channel_dir));
  if (!text) return std::nullopt;
  return parse_channel_health(*text);
}

Status record_channel_health(const std::filesystem::path& channel_dir, const HealthAttempt& attempt,
                             double at) {
  ChannelHealth h = read_channel_health(channel_dir).value_or(ChannelHealth{});
  h.version = 1;
  h.last_attempt_unix = at;
  h.sessions_complete = attempt.sessions_complete;
  h.sessions_incomplete = attempt.sessions_incomplete;
  h.parked = attempt.parked;
  if (attempt.made_progress) h.last_progress_unix = at;
  if (attempt.clean) {
    h.last_clean_unix = at;
    h.consecutive_failures = 0;
    h.same_cause_failures = 0;
    h.last_error.reset();
  } else if (attempt.failure) {
    const HealthFailure& f = *attempt.failure;
    h.consecutive_failures = bump(h.consecutive_failures);
    bool same = h.last_error && h.last_error->cls == f.cls && h.last_error->code == f.code;
    h.same_cause_failures = same ? bump(h.same_cause_failures) : 1;
    h.last_error = LastError{f.cls, f.code, at};
  }
  return write_file_atomic(channel_health_path(channel_dir), encode_channel_health(h), 0600);
}

bool needs_person(const LastError& error) {
  if (error.cls == "not_logged_in" || error.cls == "denied") return true;
  if (!error.code) return false;
  const std::string& c = *error.code;
  return c == "integrity_size" || c == "integrity_sha" || c == "client_too_old" || c == "range_invalid";
}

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

std::optional<HealthView> deserialize_health_view(const Json& view) {
  if (!view.is_object()) return std::nullopt;
  HealthView v;
  if (!read_optional_text(view, "last_attempt_at", v.last_attempt_at) ||
      !read_optional_text(view, "last_clean_sync_at", v.last_clean_sync_at))
    return std::nullopt;

  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  struct Required {
    const char* key;
    std::uint64_t max;
    std::uint64_t value = 0;
  } counters[] = {{"sessions_complete", u64max},
                  {"sessions_incomplete", u64max},
                  {"consecutive_failures", u32max},
                  {"parked", u64max}};
  for (auto& c : counters) {
    const Json* n = json::find(view, c.key);
    if (!n || !read_unsigned(*n, c.max, c.value)) return std::nullopt;
  }
  v.sessions_complete = counters[0].value;
  v.sessions_incomplete = counters[1].value;
  v.consecutive_failures = static_cast<std::uint32_t>(counters[2].value);
  v.parked = counters[3].value;

  const Json* p = json::find(view, "persistent");
  if (!p || !p->is_boolean()) return std::nullopt;
  v.persistent = p->get<bool>();

  const Json* e = json::find(view, "last_error");
  if (e && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    const Json* cls = json::find(*e, "class");
    const Json* at = json::find(*e, "at");
    if (!cls || !cls->is_string() || !at || !at->is_string()) return std::nullopt;
    HealthError he{cls->get<std::string>(), at->get<std::string>(), std::nullopt};
    if (!read_optional_text(*e, "code", he.code)) return std::nullopt;
    v.last_error = std::move(he);
  }
  return v;
}

}  // namespace korvel
