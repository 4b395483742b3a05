// Transcript scan throughput against `wc -l` over the same file.
//
// usage: bench_scan_transcript [ROOT]
//        bench_scan_transcript --once FILE CLIENT
//
// With --once it scans FILE once and prints its record and action counts:
// the whole process that bench/whole/scan.py times against `wc -l`.
// claude.jsonl and codex.jsonl, made by bench/make_transcript.py, are kept
// under ROOT (default /tmp/korvel-bench-transcripts) in the directory that
// script names for them, made when missing.
// Each file is read once to warm the page cache, then `wc -l` and the scan
// run three times each; the best time counts. Peak memory is reported next to
// the file's longest line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "facts/transcript_scan.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_wc(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execlp("wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds_since(t0);
}

std::size_t longest_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t longest = 0, current = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      if (buf[i] == '\n') {
        longest = std::max(longest, current);
        current = 0;
      } else {
        ++current;
      }
    }
  }
  return std::max(longest, current);
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

int scan_once(const char* path, const char* client) {
  auto scan = korvel::read_session_facts(path, client);
  if (!scan) {
    std::fprintf(stderr, "%s: %s\n", path, scan.error().text().c_str());
    return 1;
  }
  std::printf("%llu records, %llu actions\n", static_cast<unsigned long long>(scan->facts.record_count),
              static_cast<unsigned long long>(scan->actions.size()));
  return 0;
}

// The directory make_transcript.py keeps the transcripts in under root,
// made when missing; empty when the script failed.
std::filesystem::path transcripts_dir(const std::string& root) {
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "make_transcript.py";
  const std::string cmd = "python3 '" + script.string() + "' --cached '" + root + "' 200";
  FILE* out = ::popen(cmd.c_str(), "r");
  char line[4096] = {};
  const bool read = out && std::fgets(line, sizeof line, out);
  if (!out || ::pclose(out) != 0 || !read) {
    std::fprintf(stderr, "could not run %s\n", script.c_str());
    return {};
  }
  std::string dir = line;
  if (dir.ends_with('\n')) dir.pop_back();
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") return scan_once(argv[2], argv[3]);
  const std::filesystem::path dir = transcripts_dir(argc > 1 ? argv[1] : "/tmp/korvel-bench-transcripts");
  if (dir.empty()) return 1;
  std::printf("%-12s %9s %10s %10s %8s %12s %12s\n", "client", "MiB", "wc MiB/s", "scan MiB/s", "ratio",
              "longest MiB", "peak RSS MiB");
  for (const auto& [name, client] :
       {std::pair{"claude.jsonl", "claude-code"}, std::pair{"codex.jsonl", "codex"}}) {
    const std::string path = (dir / name).string();
    const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    const std::size_t longest = longest_line(path);  // also warms the page cache
    double wc_best = 1e9, scan_best = 1e9;
    std::uint64_t actions = 0, records = 0;
    for (int i = 0; i < 3; ++i) {
      wc_best = std::min(wc_best, time_wc(path));
      auto t0 = std::chrono::steady_clock::now();
      auto scan = korvel::read_session_facts(path, client);
      scan_best = std::min(scan_best, seconds_since(t0));
      if (!scan) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), scan.error().text().c_str());
        return 1;
      }
      actions = scan->actions.size();
      records = scan->facts.record_count;
    }
    std::printf("%-12s %9.1f %10.0f %10.0f %8.2f %12.1f %12.1f   (%llu records, %llu actions)\n", client, mib,
                mib / wc_best, mib / scan_best, wc_best / scan_best,
                static_cast<double>(longest) / (1024.0 * 1024.0), peak_rss_mib(),
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(actions));
  }
  return 0;
}
