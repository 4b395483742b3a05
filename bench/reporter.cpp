// Delivering a 100,000-event outbox to the backend stand-in over loopback,
// beside one keep-alive curl process posting the same 200 bodies (500
// events each) to the same function. The stand-in is emptied before every
// round, so each round's events are new to it. Three rounds each, taking
// turns; the best time counts.
//
// Each korvel round runs in a child process, so its peak RSS is the
// reporter's own; a 10,000-event outbox is delivered the same way to show
// that it does not grow with the outbox.
// Goals: >= 0.8x curl's rate; peak RSS under 32 MiB, flat in the outbox size.
//
// usage: bench_reporter [EVENTS]   (default 100000)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/fake_backend.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/reporter.hpp"
#include "metrics/usage_event.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// An outbox of n sync_tick lines as the appender writes them, in one file
// (as when its rotation failed), and beside it in body_dir the request
// bodies the reporter sends. Returns the number of bodies.
std::size_t write_outbox(const fs::path& path, int n, const std::optional<fs::path>& body_dir) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t bodies = 0;
  std::string body;
  for (int i = 0; i < n; ++i) {
    UsageEvent e = event_envelope(format_utc_millis(1.7e9 + i), "claude-code",
                                  "0b6f3c1e-7a52-4d7e-9f0a-2c4b8e1d5a93", "channel-" + std::to_string(i % 20),
                                  "sync_tick", ClientContext{ModelFamily::ClaudeOpus, "2.0.14"});
    e["reporter_id"] = "5f0c2a8e-3b1d-4e6f-a7c9-d2b4e6f8a0c1";
    e["outcome"] = "synced";
    e["state"] = "published";
    e["error_class"] = "none";
    e["transfer_errors"] = Json::array();
    e["counts"] = Json{{"duration_secs", 3},       {"channels", 20},       {"up_bytes", 1048576 + i},
                       {"down_bytes", 4096},       {"uploaded", 1},        {"downloaded", 2},
                       {"up_to_date", 17},         {"remaining", 0},       {"parked", 0},
                       {"backlog_age_secs", 0},    {"cooldown_secs", 0},   {"health_observed", 1},
                       {"health_clean", 1},        {"health_failures", 0}, {"size_bytes", 7340032},
                       {"record_count", 2048 + i}, {"compactions", 1},     {"human_mentions", 2}};
    const std::string line = json::dump_compact(e);
    out << line << '\n';
    if (!body_dir) continue;
    body += (body.empty() ? R"({"p_events":[)" : ",") + line;
    if ((i + 1) % static_cast<int>(kEventsPerBatch) == 0 || i + 1 == n) {
      std::ofstream(*body_dir / ("body-" + std::to_string(bodies++)), std::ios::binary) << body << "]}";
      body.clear();
    }
  }
  return bodies;
}

struct Stand {
  testing::FakeBackendProcess backend;
  std::string token, refresh, user_id;

  // Empties the stand-in and signs a user in again.
  void reset() {
    backend.call("POST", "/__fake/reset");
    backend.call("POST", "/__fake/users", Json{{"email", "ada@example.com"}, {"password", "bench-password"}});
    Json grant = backend.call("POST", "/__fake/tokens", Json{{"email", "ada@example.com"}});
    token = json::get_string(grant, "access_token");
    refresh = json::get_string(grant, "refresh_token");
    user_id = json::get_string(json::get_object(grant, "user"), "id");
  }
  // Events in the calls the stand-in answered with 200 (its request log).
  std::uint64_t delivered_events() {
    std::uint64_t n = 0;
    const Json log = backend.call("GET", "/__fake/requests");
    for (const Json& r : log)
      if (json::get_count(r, "status") == 200) n += json::get_count(r, "p_events");
    return n;
  }
};

struct ChildRun {
  double seconds = 0;
  double peak_rss_mib = 0;
  bool ok = false;
};

// The peak RSS of this process's own image, in KiB (VmHWM: unlike the
// rusage of a spawned child, it does not count the parent it came from).
long own_peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// report_metrics in a fresh process (this program with --deliver) on an
// empty cursor, so that its peak RSS is the reporter's alone.
ChildRun deliver_in_child(Stand& stand, const fs::path& home, int events) {
  fs::remove(home / "metrics" / "cursor.json");
  fs::remove_all(home / "log");
  ::setenv("KORVEL_HOME", home.c_str(), 1);
  ::setenv("KORVEL_SUPABASE_URL", stand.backend.url().c_str(), 1);
  ::setenv("KORVEL_ANON_KEY", stand.backend.anon_key().c_str(), 1);
  if (!write_credentials(
          Credentials{stand.token, stand.refresh, now_unix() + 3600, stand.user_id, "ada@example.com"}))
    return {};
  std::string self = fs::read_symlink("/proc/self/exe").string(), expected = std::to_string(events),
              rss_file = (home / "peak-rss").string();
  std::vector<char*> argv = {self.data(), const_cast<char*>("--deliver"), expected.data(), rss_file.data(),
                             nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  run.seconds = since(start);
  std::ifstream(rss_file) >> run.peak_rss_mib;
  run.peak_rss_mib /= 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The child: one reporter run under the environment the parent set, which
// must deliver every event; its peak RSS goes to rss_file.
int deliver(const char* expected, const char* rss_file) {
  auto client = new_api_client(SignIn::Required, new_service_state());
  if (!client) return 2;
  FlushReport report = report_metrics(*client);
  std::ofstream(rss_file) << own_peak_rss_kib();
  return !report.error && report.events == std::strtoull(expected, nullptr, 10) ? 0 : 1;
}

// One curl process posting every body in turn on one kept-alive connection.
double curl_round(Stand& stand, const fs::path& dir, std::size_t bodies) {
  std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null"};
  const std::string url = stand.backend.url() + "/rest/v1/rpc/korvel_record_events";
  for (std::size_t i = 0; i < bodies; ++i) {
    if (i > 0) args.insert(args.end(), {"--next", "-sS", "--fail", "-o", "/dev/null"});
    args.insert(args.end(), {"-H", "apikey: " + stand.backend.anon_key(), "-H",
                             "Authorization: Bearer " + stand.token, "-H", "Content-Type: application/json",
                             "--data-binary", "@" + (dir / ("body-" + std::to_string(i))).string(), url});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_reporter: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--deliver") return deliver(argv[2], argv[3]);
  const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (events <= 0) return fail("EVENTS must be a positive number");
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(tmpl.data());
  const fs::path big = scratch / "big", small = scratch / "small";

  const std::size_t bodies = write_outbox(big / "metrics" / "outbox.jsonl", events, scratch);
  write_outbox(small / "metrics" / "outbox.jsonl", std::max(1, events / 10), std::nullopt);
  std::printf("outbox: %d events, %.1f MiB, %zu calls\n", events,
              static_cast<double>(fs::file_size(big / "metrics" / "outbox.jsonl")) / 1048576.0, bodies);

  Stand stand;
  if (!stand.backend.running()) return fail("the stand-in did not start");
  double best_korvel = 1e30, best_curl = 1e30, peak_big = 0, peak_small = 0;
  for (int round = 0; round < kRounds; ++round) {
    stand.reset();
    const double curl = curl_round(stand, scratch, bodies);
    if (curl < 0 || stand.delivered_events() != static_cast<std::uint64_t>(events))
      return fail("curl round failed");
    best_curl = std::min(best_curl, curl);

    stand.reset();
    ChildRun run = deliver_in_child(stand, big, events);
    if (!run.ok || stand.delivered_events() != static_cast<std::uint64_t>(events))
      return fail("korvel round failed");
    best_korvel = std::min(best_korvel, run.seconds);
    peak_big = std::max(peak_big, run.peak_rss_mib);

    stand.reset();
    ChildRun small_run = deliver_in_child(stand, small, std::max(1, events / 10));
    if (!small_run.ok) return fail("small korvel round failed");
    peak_small = std::max(peak_small, small_run.peak_rss_mib);
    std::printf("round %d: korvel %.3f s, curl %.3f s\n", round + 1, run.seconds, curl);
  }
  std::printf("best: korvel %.0f events/s, curl %.0f events/s, ratio %.2f (goal >= 0.80)\n",
              events / best_korvel, events / best_curl, best_curl / best_korvel);
  std::printf("peak RSS: %.1f MiB for %d events, %.1f MiB for %d (goal < 32 MiB, flat)\n", peak_big, events,
              peak_small, std::max(1, events / 10));
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
