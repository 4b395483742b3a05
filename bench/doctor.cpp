// `korvel doctor --json --bundle` over a state home at its heaviest: five
// logs just under their 5 MiB rotation size, a 5 MiB outbox with no
// delivery yet, and a mirror of 10,000 files.
//
// usage: bench_doctor [ROOT]
//
// ROOT (default /tmp/korvel-bench-doctor) holds the state home, made when
// missing (input_cache.hpp), and the bundle beside it. The logs stay under
// the rotation size so that the command's own invocation record never rotates
// one. The command runs three times as a whole process; the best time and the
// highest peak RSS count. The binary is KORVEL_BINARY, else the korvel of
// this build tree.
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

constexpr std::uint64_t kFullLog = (5u << 20) - (64u << 10);

// Lines of the template (one %llu for the record number) up to bytes.
void make_jsonl(const fs::path& path, std::uint64_t bytes, const char* line_format) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char line[1024];
  std::uint64_t written = 0;
  for (unsigned long long i = 0;; ++i) {
    const int n = std::snprintf(line, sizeof line, line_format, i);
    if (written + static_cast<std::uint64_t>(n) > bytes) break;
    out.write(line, n);
    written += static_cast<std::uint64_t>(n);
  }
}

// Made again before every bench run: each run's invocation record grows it.
void make_cli_log(const fs::path& home) {
  make_jsonl(home / "log" / "cli.jsonl", kFullLog,
             "{\"args\":[\"status\"],\"elapsed_ms\":41,\"exit_code\":0,\"identity\":true,\"n\":%llu,"
             "\"outcome\":\"ok\",\"ts\":1767225600.5}\n");
}

void make_home(const fs::path& home) {
  const fs::path log = home / "log";
  make_jsonl(log / "sync.jsonl", kFullLog,
             "{\"client\":\"claude-code\",\"duration_secs\":2.5,\"outcome\":\"ok\",\"ts\":1767225600.%llu,"
             "\"vendor_session_id\":\"5f0c6a2e-8d41-4b7e-9c3a-2b8e0f6d1a47\"}\n");
  make_jsonl(log / "doorway.jsonl", kFullLog,
             "{\"client\":\"codex\",\"event\":\"open\",\"outcome\":\"map\",\"session_id\":\"s-%llu\","
             "\"surface\":\"mcp\",\"ts\":1767225600.25}\n");
  make_jsonl(
      log / "engagement.jsonl", kFullLog,
      "{\"at\":\"2026-01-01T00:00:00Z\",\"channel\":\"general\",\"channel_id\":\"c-1\",\"client\":"
      "\"claude-code\",\"event\":\"korvel_action\",\"kind\":\"mirror\",\"ordinal\":%llu,\"prompted\":false,"
      "\"record\":12,\"session_id\":\"s-1\",\"tool\":\"Read\",\"ts\":1767225600.0}\n");
  make_jsonl(
      log / "metrics.jsonl", kFullLog,
      "{\"accepted\":500,\"batches\":1,\"duplicates\":0,\"error\":null,\"event\":\"flush\",\"events\":500,"
      "\"reasons\":null,\"refused\":0,\"n\":%llu,\"ts\":1767225600.0}\n");
  make_jsonl(home / "metrics" / "outbox.jsonl", kFullLog,
             "{\"channel_id\":\"c-1\",\"event\":\"sync_tick\",\"n\":%llu,\"outcome\":\"ok\",\"uploaded\":1,"
             "\"downloaded\":3,\"up_to_date\":12,\"ts\":1767225600.0}\n");
  const std::string body(1024, 'x');
  for (int c = 0; c < 20; ++c) {
    const fs::path channel = home / "mirror" / ("c-" + std::to_string(c));
    fs::create_directories(channel);
    for (int f = 0; f < 500; ++f)
      std::ofstream(channel / ("session-" + std::to_string(f) + ".jsonl"), std::ios::binary) << body;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = korvel::bench::cached_input(argc > 1 ? argv[1] : "/tmp/korvel-bench-doctor", "",
                                                   [](const fs::path& made) {
                                                     make_home(made / "home");
                                                     return true;
                                                   });
  if (dir.empty()) return std::fprintf(stderr, "could not make the state home\n"), 1;
  const fs::path home = dir / "home";
  make_cli_log(home);
  ::setenv("KORVEL_HOME", home.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  const std::string korvel = korvel::bench::korvel_binary();
  const std::string bundle = (dir / "bundle.json").string();

  double best = 1e9, peak = 0;
  for (int i = 0; i < 3; ++i) {
    const ProcessRun run = run_process({korvel, "doctor", "--json", "--bundle", bundle});
    if (!run.exited_zero) {
      std::fprintf(stderr, "doctor failed\n");
      return 1;
    }
    best = std::min(best, run.seconds);
    peak = std::max(peak, run.peak_rss_mib);
  }
  std::printf("%-10s %12s %14s %8s\n", "seconds", "goal < 1 s", "peak RSS MiB", "< 64 MiB");
  std::printf("%-10.3f %12s %14.1f %8s\n", best, best < 1.0 ? "met" : "missed", peak,
              peak < 64 ? "met" : "missed");
  return 0;
}
