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
// usage: bench_doorway [ROOT]
//
// The state home is kept under ROOT (default /tmp/korvel-bench-navigation),
// made when missing (input_cache.hpp). The binary is KORVEL_BINARY, else the korvel of this build tree.
#include <signal.h>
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
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string open_request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"open","arguments":{"client":")" +
         korvel::bench::kClient + R"(","session_id":")" + korvel::bench::kSession + R"("}}})" + "\n";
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

// The work of one call without the process around it: the map as read, its
// pretty text and its compact form, each written as the doorway writes
// them and let go.
double in_process_ms(std::size_t& compact_bytes) {
  auto t0 = Clock::now();
  {
    auto map = korvel::read_navigation_map_for_session(korvel::bench::kClient, korvel::bench::kSession);
    if (!map) return -1;
    std::size_t pretty = 0;
    compact_bytes = 0;
    korvel::write_navigation_map(*map, 2, [&](std::string_view piece) { pretty += piece.size(); });
    korvel::write_navigation_map(*map, -1, [&](std::string_view piece) { compact_bytes += piece.size(); });
  }
  return ms_since(t0);
}

int round_trips(const std::string& binary) {
  std::size_t compact = 0;
  std::vector<double> local;
  for (int i = 0; i < 100; ++i) local.push_back(in_process_ms(compact));
  if (local.front() < 0) return std::fprintf(stderr, "the map could not be built\n"), 1;

  korvel::bench::PipedChild doorway = korvel::bench::PipedChild::start({binary, "mcp"});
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
    korvel::bench::PipedChild c = korvel::bench::PipedChild::start(args);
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
  std::printf(
      "first initialize answer: korvel mcp median %.2f ms, head -n 1 median %.2f ms: +%.2f ms (goal <= 5 "
      "ms)\n",
      d.median, e.median, d.median - e.median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (korvel::bench::navigation_home(argc > 1 ? argv[1] : "/tmp/korvel-bench-navigation").empty())
    return std::fprintf(stderr, "could not make the state home\n"), 1;
  std::fflush(stdout);
  const std::string binary = korvel::bench::korvel_binary();
  if (int rc = startup(binary)) return rc;
  std::fflush(stdout);
  return round_trips(binary);
}
