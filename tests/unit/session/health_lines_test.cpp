// The two health renderers (status counts ages, open shows UTC times), the
// status backlog line, and the open text's defensive reading of the map.
#include <gtest/gtest.h>

#include "session/open_command.hpp"
#include "session/status.hpp"

namespace korvel {
namespace {

// A fixed "now" makes every age deterministic: 7200 s reads "2h", 120 s reads "2m" and 30 s reads
// "30s".
constexpr double kHealthNow = 1'750'000'000;

TEST(StatusHealthLine, OkTroubledAndNever) {
  ChannelHealth base;
  // The comma operator chains the three assignments into one statement; the same form is used in
  // the lambdas below.
  base.last_attempt_unix = kHealthNow - 30, base.last_clean_unix = kHealthNow - 7200,
  base.sessions_complete = 4;
  // with copies base and applies one change, so each case differs from the healthy baseline in
  // only the fields it sets.
  auto with = [&](auto change) {
    ChannelHealth h = base;
    change(h);
    return std::optional(h);
  };
  // The fields are error kind, code and time; the time is 30 s before kHealthNow, so it renders as
  // "30s ago".
  const LastError timeout{"network", "timeout", kHealthNow - 30};
  struct Case {
    const char* name;
    std::optional<ChannelHealth> health;
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, "health: never synced on this machine"},
      {"never attempted", ChannelHealth{}, "health: never synced on this machine"},
      {"one failure hides", with([&](auto& h) { h.consecutive_failures = 1, h.last_error = timeout; }),
       "health: ok (4 of 4 sessions complete; last clean sync 2h ago)"},
      {"failing", with([&](auto& h) { h.consecutive_failures = 3, h.last_error = timeout; }),
       "health: FAILING: 3 consecutive failed attempts, last network/timeout 30s ago; 4 of 4 sessions complete; last clean sync 2h ago"},
      {"denied", with([&](auto& h) {
         // With kind "denied", one failure is enough to show BLOCKED along with the advice to log
         // in.
         h.consecutive_failures = 1, h.last_error = LastError{"denied", {}, kHealthNow - 120};
       }),
       "health: BLOCKED: access refused (denied 2m ago); log in or restore access; 4 of 4 sessions complete; last clean sync 2h ago"},
      {"permanent", with([&](auto& h) {
         // local_io/integrity_sha is shown as a permanent failure after a single attempt, with no
         // failure count.
         h.consecutive_failures = 1, h.last_error = LastError{"local_io", "integrity_sha", kHealthNow - 120};
       }),
       "health: permanent failure (local_io/integrity_sha 2m ago); 4 of 4 sessions complete; last clean sync 2h ago"},
      {"arriving", with([&](auto& h) {
         h.sessions_complete = 3, h.sessions_incomplete = 2, h.last_clean_unix = kHealthNow - 3600;
       }),
       // under 5400 s an age is told in minutes, so an hour reads "60m"
       "health: 3 of 5 sessions complete, 2 still arriving; last clean sync 60m ago"},
      {"parked, never clean", with([&](auto& h) { h.parked = 2, h.last_clean_unix = 0; }),
       "health: 4 of 4 sessions complete; 2 object(s) parked; never synced clean"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_health_line(c.health, kHealthNow), c.want) << c.name;
}

// An empty backlog gives an empty string, and any other backlog starts on a new indented line. A
// retry time already past is left out, while one 9.2 s ahead rounds up to "10s". An oldest time of
// 0 reads "never on this machine", and parked objects add a note that a person must act.
TEST(StatusBacklog, CountsRetriesAndParked) {
  struct Case {
    StagingBacklog backlog;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{.objects = 1, .oldest_unix = kHealthNow - 300}, "\n    backlog: 1 object (oldest 5m ago)"},
      {{.objects = 2, .oldest_unix = kHealthNow - 300, .next_retry_unix = kHealthNow - 1},
       "\n    backlog: 2 objects (oldest 5m ago)"},
      {{.objects = 2, .parked = 1, .oldest_unix = 0, .next_retry_unix = kHealthNow + 9.2},
       "\n    backlog: 2 objects (oldest never on this machine); next retry in 10s, on its own; 1 parked: a person must act (a hook, `korvel sync` or a login retries them)"},
  };
  for (const Case& c : cases) EXPECT_EQ(backlog_text(c.backlog, kHealthNow), c.want);
}

// A view with the given changes from the empty one.
template <typename F>
std::optional<HealthView> view(F change) {
  // view starts from a default HealthView and applies one change, so each case lists only what
  // differs from empty.
  HealthView v;
  change(v);
  return v;
}

// Unlike the status line, this form prints stored UTC text instead of ages. Its parts always come
// in this order: error state, session counts, parked objects, last clean sync.
TEST(ChannelHealthLine, PersistentPartsInOrder) {
  // The fields are kind, time text and code; an empty code drops the "/code" part, as in "network
  // at T".
  const HealthError timeout{"network", "2025-05-01T10:00:00Z", "timeout"};
  struct Case {
    const char* name;
    std::optional<HealthView> view;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, "health: never synced on this machine"},
      {"ok", view([](auto& v) { v.last_clean_sync_at = "2025-05-01T10:00:00Z", v.sessions_complete = 12; }),
       "health: ok (last clean sync 2025-05-01T10:00:00Z; 12 of 12 sessions complete)"},
      {"ok despite an error",
       view([&](auto& v) { v.sessions_complete = 1, v.consecutive_failures = 2, v.last_error = timeout; }),
       "health: ok (never synced clean; 1 of 1 sessions complete)"},
      {"failing", view([&](auto& v) {
         v.last_clean_sync_at = "2025-04-30T09:00:00Z", v.sessions_complete = 10, v.sessions_incomplete = 2;
         v.consecutive_failures = 3, v.parked = 1, v.persistent = true, v.last_error = timeout;
       }),
       "health: FAILING: 3 consecutive failed attempts, last network/timeout at 2025-05-01T10:00:00Z; 10 of 12 sessions complete, 2 still arriving; 1 object(s) parked; last clean sync 2025-04-30T09:00:00Z"},
      {"failure below three, no code", view([](auto& v) {
         // With persistent set and fewer than three failures, the line reads "failure" rather than
         // FAILING.
         v.consecutive_failures = 2, v.persistent = true, v.last_error = HealthError{"network", "T", {}};
       }),
       "health: failure (network at T); 0 of 0 sessions complete; never synced clean"},
      {"denied whatever the count", view([](auto& v) {
         v.consecutive_failures = 9, v.persistent = true, v.last_error = HealthError{"denied", "T", {}};
       }),
       "health: BLOCKED: access refused (denied at T); log in or restore access; 0 of 0 sessions complete; never synced clean"},
      {"no error", view([](auto& v) { v.sessions_incomplete = 1, v.persistent = true; }),
       "health: 0 of 1 sessions complete, 1 still arriving; never synced clean"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_channel_health(c.view), c.want) << c.name;
}

// navigation_map_text reads each channel head leniently. A non-object head gives an empty name and
// default fields, and a wrong-typed last_sync_at becomes "never". Negative totals and deltas and a
// string delta become 0. A health object with unknown keys adds no line, a null health prints
// "never synced on this machine", and an empty intent omits the " — " part.
TEST(OpenText, ChannelMembersReadDefensively) {
  ChannelSessionEntry arriving;
  // This entry has no title and no path, and renders with the still-arriving note.
  arriving.last_activity_at = "L", arriving.client = "codex", arriving.vendor_session_id = "t";
  arriving.record_count = 4, arriving.source_title = "";
  ChannelSessionEntry titled = arriving;
  // This titled copy with a path shows the title in quotes and the path on its own line.
  titled.source_title = "Fix it", titled.path = "/m/c/t.jsonl";
  struct Case {
    const char* head;
    std::vector<ChannelSessionEntry> sessions;
    std::string want;
  } cases[] = {
      {R"(7)",
       {},
       "#\n  joined  · 0 session(s), 0 records · last sync never · new since join: unknown (baseline not yet complete)"},
      {R"({"name": "a", "intent": "", "joined_at": "J", "last_sync_at": 5,
           "totals": {"session_count": -2, "record_count": 3},
           "new_since_join": {"has_new_activity": true, "session_count_delta": -1, "record_count_delta": "x"},
           "health": {"bogus": true}})",
       {arriving, titled},
       "#a\n  joined J · 0 session(s), 3 records · last sync never · new since join: yes (+0 sessions, +0 records)\n  L  codex t  4 records\n    (still arriving: not yet complete on this machine)\n  L  codex t  4 records  \"Fix it\"\n    /m/c/t.jsonl"},
      {R"({"name": "b", "intent": "B", "new_since_join": {"has_new_activity": false}, "health": null})",
       {},
       "#b — B\n  joined  · 0 session(s), 0 records · last sync never · new since join: no\n  health: never synced on this machine"},
  };
  for (const Case& c : cases) {
    NavigationMap map;
    // Each case builds a map with exactly one channel made of the parsed head and that case's
    // session entries.
    map.channels.push_back({json::parse(c.head).value(), c.sessions});
    EXPECT_EQ(navigation_map_text(map), c.want) << c.head;
  }
  // A map with no channels gives a single fixed sentence.
  EXPECT_EQ(navigation_map_text(NavigationMap{}), "No joined channels.");
}

}  // namespace
}  // namespace korvel
