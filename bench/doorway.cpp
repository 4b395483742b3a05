// The doorway under load, on the navigation benchmark's map (50 channels of
// 500 sessions):
//  - `open` round trips through `korvel mcp` (median and p99 of 100) beside
//    the in-process build with its two writings (the pretty text and the
//    compact answer); goal: at most 1.5x;
//  - start-up to the first `initialize` answer beside a stdio echo
//    (`head -n 1`); goal: within 5 ms;
//  - the doorway's peak RSS over 1,000 calls against the map's compact size;
//    goal: under 3x that + 16 MiB, and no growth after call 100.
//
// usage: bench_doorway [DIR]
//
// DIR (default /tmp/korvel-bench-navigation) is the state home, made when
// missing. The binary is KORVEL_BINARY, else the korvel of this build tree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "facts/navigation.hpp"
#include "navigation_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string korvel_binary() {
  if (const char* env = std::getenv("KORVEL_BINARY"); env && *env) return env;
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "korvel").string();
}

// A child with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  static Child start(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
  }

  bool send(const std::string& line) const {
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One answer line; its size, or 0 when the child ended first.
  std::size_t receive(std::string& buf) const {
    buf.clear();
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return 0;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.back() == '\n') return buf.size();
    }
  }

  // The child's peak resident set (VmHWM), in KiB.
  long peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
  }

  int finish() {
    ::close(in);
    std::string rest;
    while (receive(rest) > 0) {
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

std::string open_request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"open","arguments":{"client":")" + korvel::bench::kClient +
         R"(","session_id":")" + korvel::bench::kSession + R"("}}})" + "\n";
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

struct Spread {
  double median, p99;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The work of one call without the process around it: the map, its pretty
// text and its compact form, each made and let go.
double in_process_ms(std::size_t& compact_bytes) {
  auto t0 = Clock::now();
  {
    auto map = korvel::navigation_map_for_session(korvel::bench::kClient, korvel::bench::kSession);
    if (!map) return -1;
    std::string text = korvel::json::dump_pretty(*map);
    std::string compact = korvel::json::dump_compact(*map);
    compact_bytes = compact.size();
  }
  return ms_since(t0);
}

int round_trips(const std::string& binary) {
  std::size_t compact = 0;
  std::vector<double> local;
  for (int i = 0; i < 100; ++i) local.push_back(in_process_ms(compact));
  if (local.front() < 0) return std::fprintf(stderr, "the map could not be built\n"), 1;

  Child doorway = Child::start({binary, "mcp"});
  std::string answer;
  if (doorway.pid < 0 || !doorway.send(kInitialize) || !doorway.receive(answer))
    return std::fprintf(stderr, "korvel mcp did not answer initialize\n"), 1;
  std::vector<double> remote;
  long rss_at_100 = 0;
  std::size_t answer_bytes = 0;
  for (int i = 1; i <= 1000; ++i) {
    auto t0 = Clock::now();
    if (!doorway.send(open_request(i)) || !(answer_bytes = doorway.receive(answer)))
      return std::fprintf(stderr, "korvel mcp stopped answering at call %d\n", i), 1;
    if (i <= 100) remote.push_back(ms_since(t0));
    if (i == 100) rss_at_100 = doorway.peak_rss_kib();
  }
  const long rss_at_1000 = doorway.peak_rss_kib();
  int status = doorway.finish();

  auto l = spread(local);
  auto r = spread(remote);
  const double compact_mib = static_cast<double>(compact) / (1 << 20);
  std::printf("map %.1f MiB compact, answer line %.1f MiB\n", compact_mib,
              static_cast<double>(answer_bytes) / (1 << 20));
  std::printf("open through korvel mcp:  median %.1f ms, p99 %.1f ms\n", r.median, r.p99);
  std::printf("in-process build+writes:  median %.1f ms, p99 %.1f ms\n", l.median, l.p99);
  std::printf("ratio (median): %.2fx (goal <= 1.5x)\n", r.median / l.median);
  std::printf("peak RSS: %.1f MiB after 100 calls, %.1f MiB after 1000 (goal < %.1f MiB; exit status %d)\n",
              rss_at_100 / 1024.0, rss_at_1000 / 1024.0, 3 * compact_mib + 16, status);
  return 0;
}

int startup(const std::string& binary) {
  auto first_answer_ms = [](const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    Child c = Child::start(args);
    std::string answer;
    bool ok = c.pid > 0 && c.send(kInitialize) && c.receive(answer) > 0;
    double ms = ms_since(t0);
    c.finish();
    return ok ? ms : -1.0;
  };
  std::vector<double> doorway, echo;
  for (int i = 0; i < 50; ++i) {
    doorway.push_back(first_answer_ms({binary, "mcp"}));
    echo.push_back(first_answer_ms({"head", "-n", "1"}));
  }
  if (*std::min_element(doorway.begin(), doorway.end()) < 0) return std::fprintf(stderr, "mcp failed\n"), 1;
  auto d = spread(doorway);
  auto e = spread(echo);
  std::printf("first initialize answer: korvel mcp median %.2f ms, head -n 1 median %.2f ms: +%.2f ms (goal <= 5 ms)\n",
              d.median, e.median, d.median - e.median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = argc > 1 ? argv[1] : "/tmp/korvel-bench-navigation";
  ::setenv("KORVEL_HOME", home.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  if (!fs::exists(home / "sessions")) {
    std::printf("making %d channels of %d sessions in %s\n", korvel::bench::kChannels, korvel::bench::kSessions,
                home.c_str());
    if (!korvel::bench::make_navigation_home()) return std::fprintf(stderr, "could not make the state home\n"), 1;
  }
  std::fflush(stdout);
  const std::string binary = korvel_binary();
  if (int rc = startup(binary)) return rc;
  std::fflush(stdout);
  return round_trips(binary);
}
