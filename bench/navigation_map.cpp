// Navigation map build for 50 channels of 500 sessions each: milliseconds
// per build in-process, and the whole-process time of a command that builds
// the map once and prints it (this program re-run with --once).
//
// usage: bench_navigation_map [ROOT]
//        bench_navigation_map --home [ROOT]
//        bench_navigation_map --make DIR [CHANNELS SESSIONS]
//
// The state home (the join file, manifests and health records) is kept
// under ROOT (default /tmp/korvel-bench-navigation), made when missing
// (input_cache.hpp); --home only prints its path. --make makes a state
// home in DIR, of CHANNELS channels of SESSIONS sessions each (default 50
// and 500), for the whole-process rows of bench/whole.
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
#include "navigation_home.hpp"

namespace {

using korvel::bench::kChannels;
using korvel::bench::kClient;
using korvel::bench::kSession;
using korvel::bench::kSessions;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  if (argc > 2 && std::string(argv[1]) == "--make") {
    setenv("KORVEL_HOME", argv[2], 1);
    const int channels = argc > 4 ? std::atoi(argv[3]) : kChannels;
    const int sessions = argc > 4 ? std::atoi(argv[4]) : kSessions;
    return korvel::bench::make_navigation_home(channels, sessions) ? 0 : 1;
  }
  const bool home_only = argc > 1 && std::string(argv[1]) == "--home";
  const int root_arg = home_only ? 2 : 1;
  const std::filesystem::path home =
      korvel::bench::navigation_home(argc > root_arg ? argv[root_arg] : "/tmp/korvel-bench-navigation");
  if (home.empty()) return std::fprintf(stderr, "could not make the state home\n"), 1;
  if (home_only) return std::printf("%s\n", home.c_str()) < 0;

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
