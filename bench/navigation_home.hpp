// The state home of the navigation map benchmarks: one session joined to 50
// channels of 500 mirrored sessions each, under KORVEL_HOME.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "facts/session_joins.hpp"
#include "foundation/files.hpp"
#include "foundation/health.hpp"
#include "foundation/state_paths.hpp"
#include "input_cache.hpp"

namespace korvel::bench {

// Defaults for make_navigation_home, also used by navigation_map.cpp.
inline constexpr int kChannels = 50;
inline constexpr int kSessions = 500;
inline constexpr const char* kClient = "claude-code";
inline constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Ids differ only in the last four digits, zero-padded, so channels 0 to 9,999 get distinct ids of
// equal length.
inline std::string channel_id(int c) {
  char id[64];
  std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-e07fc1f9%04d", c);
  return id;
}

// Months here have 28 days: day 30 falls on the third day of the second month, and minute 65 gives
// 01:05.
inline std::string utc(int day, int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:00Z", 1 + day / 28, 1 + day % 28,
                minute / 60 % 24, minute % 60);
  return text;
}

// Writes the join file, the manifests and the health records of `channels`
// channels of `sessions` sessions each; false when a write fails.
inline bool make_navigation_home(int channels = kChannels, int sessions_each = kSessions) {
  using namespace korvel;
  SessionJoins joins{.client = kClient, .session_id = kSession};
  for (int c = 0; c < channels; ++c) {
    const std::string id = channel_id(c);
    JoinRecord r;
    // Each channel is joined at minute c of day 10, with its baseline captured five minutes later.
    r.joined_at = utc(10, c);
    r.channel_name = "channel-" + std::to_string(c);
    r.channel_created_at = utc(1, c);
    r.baseline_complete = true;
    r.baseline_captured_at = utc(10, c + 5);
    r.head_at_join = HeadAtJoin{.captured_at = utc(10, c + 5), .channel_totals = {100, 1 << 20, 1000}};
    joins.channels[id] = r;

    const auto dir = channel_mirror_dir(SafeId::parse(id).value());
    Json sessions = Json::array();
    for (int s = 0; s < sessions_each; ++s) {
      char sid[64];
      // Numbering by c*sessions_each + s keeps session ids distinct across channels.
      std::snprintf(sid, sizeof sid, "a3bb189e-8bf9-3888-9912-ace4e6%06d", c * sessions_each + s);
      // Session 0 of every channel carries kSession itself; sessions whose index divides by 3 are
      // claude-code, the rest codex.
      Json e = {{"vendor_session_id", s == 0 ? kSession : sid},
                {"client", s % 3 ? "codex" : kClient},
                {"owner_user_id", "d9428888-122b-11e1-b85c-61cd3cbb3210"},
                {"started_at", utc(s % 50, s)},
                {"last_activity_at", utc(50 + (s * 7919 + c) % 100, s + c)},
                {"size_bytes", 1000 + s * 37},
                {"record_count", 10 + s},
                {"source_title", "Session title " + std::to_string(s)},
                {"environment", {{"cwd", "/Users/dev/src/project"}, {"git_branch", "main"}}}};
      // Sessions with s % 25 == 7 have a null path: 20 of 500, the count the health record marks
      // incomplete.
      e["path"] = s % 25 == 7 ? Json(nullptr) : Json((dir / (std::string(sid) + ".jsonl")).string());
      sessions.push_back(std::move(e));
    }
    Json manifest = {{"channel",
                      {{"name", "channel-" + std::to_string(c)},
                       {"intent", "What this channel is for"},
                       {"created_at", utc(1, c)},
                       {"state", "active"}}},
                     {"synced_at_unix", 1772150400.5},
                     {"sessions", std::move(sessions)}};
    // Any failed write returns false at once; cached_input then removes the partly made directory.
    if (!write_file_atomic(channel_manifest_path(dir), json::dump_pretty(manifest), 0600)) return false;
    ChannelHealth health;
    health.last_attempt_unix = 1772150400;
    health.sessions_complete = sessions_each - sessions_each / 25;
    health.sessions_incomplete = sessions_each / 25;
    if (!write_file_atomic(channel_health_path(dir), encode_channel_health(health), 0600)) return false;
  }
  // The join file is written last, after every channel's manifest and health.
  return static_cast<bool>(write_session_joins(sessions_dir(), SafeId::parse(kClient).value(),
                                               SafeId::parse(kSession).value(), joins));
}

// The state home of the default size under root (input_cache.hpp), made
// when missing, and set as KORVEL_HOME; empty when it could not be made.
inline std::filesystem::path navigation_home(const std::filesystem::path& root) {
  // KORVEL_HOME points at the directory being made before make_navigation_home writes into it.
  std::filesystem::path home = cached_input(root, "", [](const std::filesystem::path& made) {
    ::setenv("KORVEL_HOME", made.c_str(), 1);
    return make_navigation_home();
  });
  // Set again here because a cached hit never runs the lambda.
  if (!home.empty()) ::setenv("KORVEL_HOME", home.c_str(), 1);
  return home;
}

}  // namespace korvel::bench
