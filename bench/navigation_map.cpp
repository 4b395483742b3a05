// Navigation map build for 50 channels of 500 sessions each: milliseconds
// per build in-process, and the whole-process time of a command that builds
// the map once and prints it (this program re-run with --once).
//
// usage: bench_navigation_map [DIR]
//
// DIR (default /tmp/korvel-bench-navigation) becomes the state home; the
// join file, manifests and health records are made there when missing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "facts/navigation.hpp"
#include "foundation/files.hpp"
#include "foundation/health.hpp"
#include "foundation/state_paths.hpp"

namespace {

constexpr int kChannels = 50;
constexpr int kSessions = 500;
constexpr const char* kClient = "claude-code";
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string channel_id(int c) {
  char id[64];
  std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-e07fc1f9%04d", c);
  return id;
}

std::string utc(int day, int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:00Z", 1 + day / 28, 1 + day % 28,
                minute / 60 % 24, minute % 60);
  return text;
}

bool make_home() {
  using namespace korvel;
  SessionJoins joins{.client = kClient, .session_id = kSession};
  for (int c = 0; c < kChannels; ++c) {
    const std::string id = channel_id(c);
    JoinRecord r;
    r.joined_at = utc(10, c);
    r.channel_name = "channel-" + std::to_string(c);
    r.channel_created_at = utc(1, c);
    r.baseline_complete = true;
    r.baseline_captured_at = utc(10, c + 5);
    r.head_at_join = HeadAtJoin{.captured_at = utc(10, c + 5), .channel_totals = {100, 1 << 20, 1000}};
    joins.channels[id] = r;

    const auto dir = channel_mirror_dir(SafeId::parse(id).value());
    Json sessions = Json::array();
    for (int s = 0; s < kSessions; ++s) {
      char sid[64];
      std::snprintf(sid, sizeof sid, "a3bb189e-8bf9-3888-9912-ace4e6%06d", c * kSessions + s);
      Json e = {{"vendor_session_id", s == 0 ? kSession : sid},
                {"client", s % 3 ? "codex" : kClient},
                {"owner_user_id", "d9428888-122b-11e1-b85c-61cd3cbb3210"},
                {"started_at", utc(s % 50, s)},
                {"last_activity_at", utc(50 + (s * 7919 + c) % 100, s + c)},
                {"size_bytes", 1000 + s * 37},
                {"record_count", 10 + s},
                {"source_title", "Session title " + std::to_string(s)},
                {"environment", {{"cwd", "/Users/dev/src/project"}, {"git_branch", "main"}}}};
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
    if (!write_file_atomic(channel_manifest_path(dir), json::dump_pretty(manifest), 0600)) return false;
    ChannelHealth health;
    health.last_attempt_unix = 1772150400;
    health.sessions_complete = kSessions - kSessions / 25;
    health.sessions_incomplete = kSessions / 25;
    if (!write_file_atomic(channel_health_path(dir), encode_channel_health(health), 0600)) return false;
  }
  return static_cast<bool>(write_session_joins(sessions_dir(), SafeId::parse(kClient).value(),
                                               SafeId::parse(kSession).value(), joins));
}

int once() {
  auto map = korvel::navigation_map_for_session(kClient, kSession);
  if (!map) return std::fprintf(stderr, "%s\n", map.error().text().c_str()), 1;
  const std::string text = korvel::json::dump_compact(*map);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

double run_once(const char* self) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    execl(self, self, "--once", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return once();
  const std::filesystem::path home = argc > 1 ? argv[1] : "/tmp/korvel-bench-navigation";
  setenv("KORVEL_HOME", home.c_str(), 1);
  if (!std::filesystem::exists(home / "sessions")) {
    std::printf("making %d channels of %d sessions in %s\n", kChannels, kSessions, home.c_str());
    if (!make_home()) return std::fprintf(stderr, "could not make the state home\n"), 1;
  }

  std::fflush(stdout);
  std::vector<double> builds;
  std::size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto map = korvel::navigation_map_for_session(kClient, kSession);
    builds.push_back(seconds_since(t0));
    if (!map) return std::fprintf(stderr, "%s\n", map.error().text().c_str()), 1;
    if (i == 0) bytes = korvel::json::dump_compact(*map).size();
  }
  std::vector<double> procs;
  for (int i = 0; i < 10; ++i) {
    double t = run_once(argv[0]);
    if (t < 0) return std::fprintf(stderr, "the --once child failed\n"), 1;
    procs.push_back(t);
  }
  std::sort(builds.begin(), builds.end());
  std::sort(procs.begin(), procs.end());
  std::printf("map of %d channels x %d sessions, %.1f MiB compact\n", kChannels, kSessions,
              static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("in-process build:  best %.1f ms, median %.1f ms (goal < 50 ms)\n", builds.front() * 1e3,
              builds[builds.size() / 2] * 1e3);
  std::printf("whole process:     best %.1f ms, median %.1f ms (build and compact print)\n",
              procs.front() * 1e3, procs[procs.size() / 2] * 1e3);
  return 0;
}
