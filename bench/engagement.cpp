// `korvel engagement --json` over large doorway logs against `wc -l` over
// the same warm file.
//
// usage: bench_engagement [ROOT]
//
// ROOT (default /tmp/korvel-bench-engagement) holds one state home per size,
// 5 MiB and 100 MiB, whose log/doorway.jsonl holds one open record in ten
// (200 sessions, both surfaces and outcomes) and refresh records otherwise;
// they are made when missing (input_cache.hpp). Each file is read once to
// warm the page cache, then `wc -l` and the command run three times each as
// whole processes; the best time counts. The command's peak RSS is the
// child's. The binary is KORVEL_BINARY, else the korvel of this build tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input_cache.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::bench::ProcessRun;
using korvel::bench::run_process;

// A doorway log of at least bytes: every tenth record an open.
void make_doorway_log(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char line[512];
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    const double ts = 1767225600.0 + static_cast<double>(i) * 0.25;
    int n;
    if (i % 10 == 0) {
      const std::uint64_t session = (i / 10) % 200;
      n = std::snprintf(line, sizeof line,
                        "{\"client\":\"%s\",\"event\":\"open\",\"outcome\":\"%s\",\"session_id\":"
                        "\"5f0c6a2e-8d41-4b7e-9c3a-%012llx\",\"surface\":\"%s\",\"ts\":%.3f}\n",
                        session % 3 == 0 ? "codex" : "claude-code", i % 70 == 0 ? "no_joins" : "map",
                        static_cast<unsigned long long>(session), i % 30 == 0 ? "cli" : "mcp", ts);
    } else {
      n = std::snprintf(
          line, sizeof line,
          "{\"detail\":\"probe answered; image current (build 3f9a1c0e)\",\"event\":\"refresh\","
          "\"pid\":%llu,\"state\":\"idle\",\"ts\":%.3f}\n",
          static_cast<unsigned long long>(40000 + i % 500), ts);
    }
    out.write(line, n);
    written += static_cast<std::uint64_t>(n);
  }
}

fs::path home_of(const fs::path& dir, std::uint64_t mib) { return dir / ("home-" + std::to_string(mib)); }

void warm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::uint64_t kSizesMib[] = {5, 100};
  const fs::path dir = korvel::bench::cached_input(
      argc > 1 ? argv[1] : "/tmp/korvel-bench-engagement", "", [&](const fs::path& made) {
        for (const std::uint64_t mib : kSizesMib)
          make_doorway_log(home_of(made, mib) / "log" / "doorway.jsonl", mib << 20);
        return true;
      });
  if (dir.empty()) return std::fprintf(stderr, "could not make the logs\n"), 1;
  const std::string korvel = korvel::bench::korvel_binary();
  std::printf("%-8s %10s %12s %8s %8s %14s\n", "log MiB", "wc MiB/s", "korvel MiB/s", "ratio", "goal",
              "peak RSS MiB");
  for (const std::uint64_t mib : kSizesMib) {
    const fs::path home = home_of(dir, mib);
    const fs::path log = home / "log" / "doorway.jsonl";
    const double size_mib = static_cast<double>(fs::file_size(log)) / (1024.0 * 1024.0);
    ::setenv("KORVEL_HOME", home.c_str(), 1);
    warm(log);

    double wc_best = 1e9, korvel_best = 1e9, peak = 0;
    for (int i = 0; i < 3; ++i) {
      const ProcessRun wc = run_process({"wc", "-l", log.string()});
      const ProcessRun engagement = run_process({korvel, "engagement", "--json"});
      if (!wc.exited_zero || !engagement.exited_zero) {
        std::fprintf(stderr, "a run failed (wc %d, korvel %d)\n", wc.exited_zero, engagement.exited_zero);
        return 1;
      }
      wc_best = std::min(wc_best, wc.seconds);
      korvel_best = std::min(korvel_best, engagement.seconds);
      peak = std::max(peak, engagement.peak_rss_mib);
    }
    const double ratio = wc_best / korvel_best;
    std::printf("%-8.1f %10.0f %12.0f %8.3f %8s %14.1f\n", size_mib, size_mib / wc_best,
                size_mib / korvel_best, ratio, ratio >= 0.05 ? "met" : "missed", peak);
  }
  return 0;
}
