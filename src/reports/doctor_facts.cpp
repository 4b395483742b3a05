/*
 * Gathers every doctor fact in the fixed order of gather_doctor_facts and builds two of them here:
 * the mirror totals, from a walk of the mirror tree, and the publication tally, from each
 * hook-sync session's trigger and join records. No step fails; a missing or unreadable source
 * leaves its default value.
 */
#include "reports/doctor_facts.hpp"

#include <sys/stat.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "facts/session_joins.hpp"
#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/health.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/process.hpp"
#include "session/trigger_state.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The entries of a directory, "." and ".." aside; none when it cannot be
// listed. An entry that cannot be read ends the listing there.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

// Uses stat, not lstat, so a symbolic link to a directory counts as a directory; any stat failure
// reads as false.
bool is_dir_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_joined(const SessionJoins& joins) {
  for (const auto& [channel, record] : joins.channels)
    if (!record.left_at) return true;
  return false;
}

// A pending trigger (pending_unix above zero) takes precedence over an earlier publication: it
// reads blocked only when the last outcome is exactly "blocked", and published means joined with
// nothing pending.
std::string_view publication_word(const TriggerState& trigger, bool joined) {
  if (!joined) return "not_joined";
  if (trigger.pending_unix > 0) return trigger.last_outcome == "blocked" ? "blocked" : "pending";
  return "published";
}

// A zero or negative moment means never and gives null; otherwise, e.g. moment 1000.4 and now
// 1010, the age 9.6 rounds to 10.
Json age_of(double moment, double now) { return moment > 0 ? rounded_secs(now - moment) : Json(nullptr); }

Activation read_activation_record() {
  auto text = read_file(activation_path());
  if (!text) return {};
  return parse_activation(*text).value_or(Activation{});
}

}  // namespace

// NaN or infinite input stays non-finite after rounding, so it becomes null instead of a JSON
// number.
Json rounded_secs(double secs) {
  const double r = std::round(secs);
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

Json login_json(const std::optional<Credentials>& credentials, double now, double now_again) {
  if (!credentials) return Json{{"signed_in", false}};
  Json out = Json::object();
  out["email"] = credentials->email;
  out["signed_in"] = true;
  // The token counts as expired from 60 seconds before expires_at, judged at the second clock
  // reading; e.g. with expires_at 5000 it is expired from now_again 4940 on.
  out["token_expired"] = now_again >= credentials->expires_at - 60;
  out["token_expires_in_secs"] = rounded_secs(credentials->expires_at - now);
  out["user_id"] = credentials->user_id;
  return out;
}

MirrorTotals mirror_totals(const fs::path& mirror) {
  MirrorTotals totals;
  std::vector<fs::path> to_visit{mirror};
  while (!to_visit.empty()) {
    const fs::path dir = std::move(to_visit.back());
    to_visit.pop_back();
    for (const fs::path& entry : list_dir(dir)) {
      struct stat st {};
      // Because this uses lstat, links are neither counted as files nor descended into, and an
      // entry that vanished or cannot be read is skipped.
      if (::lstat(entry.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        totals.files += 1;
        totals.bytes += static_cast<std::uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        to_visit.push_back(entry);
      }
    }
  }
  // One listing serves the channel count and the health list.
  for (const fs::path& entry : list_dir(mirror)) {
    // Unlike the walk above, this pass follows links, so a link to a directory counts as a
    // channel.
    if (!is_dir_following_links(entry)) continue;
    totals.channels += 1;
    const std::string name = utf8::sanitize(entry.filename().native());
    // Dot-named directories still add to channels but get no health entry.
    if (name.starts_with('.')) continue;
    const auto health = read_channel_health(entry);
    if (!health) continue;
    Json view = channel_health_json(*health);
    if (const Json* persistent = json::find(view, "persistent"); persistent && *persistent == true)
      totals.persistent += 1;
    totals.health.push_back({{"channel_id", name}, {"health", std::move(view)}});
  }
  return totals;
}

Json publication_json(const fs::path& hook_sync, double now) {
  Json by_state = Json::object();
  Json sessions = Json::array();
  for (const TriggerSession& s : list_trigger_states(hook_sync)) {
    const auto ids = trigger_ids(s.client, s.session_id);
    const TriggerState trigger =
        ids ? read_trigger_state(hook_sync, ids->client, ids->session_id).value_or(TriggerState{})
            : TriggerState{};
    // Join records are looked up by the listed client and session id as they stand, not by the ids
    // trigger_ids returned.
    const std::string word(publication_word(
        trigger, is_joined(read_session_joins(s.client, s.session_id).value_or(SessionJoins{}))));
    by_state[word] = json::get_count(by_state, word) + 1;
    Json element = Json::object();
    element["client"] = s.client;
    element["last_outcome"] = trigger.last_outcome;
    element["last_outcome_age_secs"] = age_of(trigger.outcome_unix, now);
    element["pending_age_secs"] = age_of(trigger.pending_unix, now);
    element["retry_count"] = trigger.retry_count;
    element["session_id"] = s.session_id;
    element["state"] = word;
    sessions.push_back(std::move(element));
  }
  return Json{{"by_state", std::move(by_state)}, {"sessions", std::move(sessions)}};
}

DoctorFacts gather_doctor_facts() {
  DoctorFacts facts;
  facts.now = now_unix();
  facts.home = user_home();
  // The "." fallback keeps later paths under home relative to the working directory instead of
  // rooted at the filesystem root.
  if (facts.home.empty()) facts.home = ".";
  if (const auto exe = canonical_executable_path()) facts.program = utf8::sanitize(exe->native());

  // The clock is read a second time here, so the expiry check uses a moment after the credentials
  // were read.
  facts.login = login_json(read_credentials(), facts.now, now_unix());
  if (const auto workspace = read_default_workspace())
    facts.default_workspace = {{"id", workspace->id}, {"name", workspace->name}};
  facts.integrations = inspect_client_integration(facts.home, korvel_home(), facts.program);
  facts.doorways = inspect_running_doorways(facts.program);
  facts.executables = check_executables(facts.program, facts.home);
  facts.installation = read_installation(installation_path()).value_or(Installation{});
  facts.activation = read_activation_record();
  facts.mirror = mirror_totals(mirror_root());
  facts.publication = publication_json(hook_sync_dir(), facts.now);
  return facts;
}

}  // namespace korvel
