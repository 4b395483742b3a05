// purge_channel_mirror of a mirror of 20,000 files in 200 directories
// against `rm -rf` of an identical tree, in alternating rounds of one run
// (goal: at most 1.5x rm's wall time). Both trees are laid out afresh
// before each round and are warm in the page cache.
//
// usage: bench_purge [DIR]   (default /tmp/korvel-bench-purge)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/state_paths.hpp"
#include "sync/purge.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;
constexpr int kRounds = 7;
constexpr const char* kChannel = "bench-channel";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 200 directories of 100 small files, as a channel's mirror holds them.
bool lay_out_tree(const fs::path& root) {
  const std::string line(180, 'x');
  for (int d = 0; d < kDirs; ++d) {
    char dir_name[32];
    std::snprintf(dir_name, sizeof dir_name, "d%03d", d);
    const fs::path dir = root / dir_name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    for (int f = 0; f < kFilesPerDir; ++f) {
      char file_name[48];
      std::snprintf(file_name, sizeof file_name, "20260101T0930%02dZ__claude-code__s%05d.jsonl", f % 60, f);
      int fd = ::open((dir / file_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

// Wall time of `rm -rf path`, process start included; negative on failure.
double time_rm_rf(const fs::path& path) {
  const std::string target = path.string();
  char* argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>(target.c_str()),
                  nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/korvel-bench-purge";
  const fs::path home = dir / "home";
  const fs::path rm_tree = dir / "rm-tree";
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::setenv("KORVEL_HOME", home.c_str(), 1);
  const fs::path mirror = korvel::mirror_root() / kChannel;

  std::vector<double> purge_times, rm_times;
  for (int round = 0; round < kRounds; ++round) {
    // Whichever tree is laid out last is the warmer one: alternate.
    const bool purge_first = round % 2 == 0;
    for (const fs::path& root : purge_first ? std::vector{rm_tree, mirror} : std::vector{mirror, rm_tree})
      if (!lay_out_tree(root)) return std::fprintf(stderr, "cannot lay out %s\n", root.c_str()), 1;
    ::sync();

    auto run_purge = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto removed = korvel::purge_channel_mirror(kChannel, 0);
      double t = seconds_since(t0);
      if (!removed || !*removed) return -1.0;
      return t;
    };
    double purge = 0, rm = 0;
    if (purge_first) {
      purge = run_purge();
      rm = time_rm_rf(rm_tree);
    } else {
      rm = time_rm_rf(rm_tree);
      purge = run_purge();
    }
    if (purge < 0 || rm < 0) return std::fprintf(stderr, "round %d failed\n", round), 1;
    if (fs::exists(mirror) || fs::exists(rm_tree)) return std::fprintf(stderr, "a tree survived\n"), 1;
    purge_times.push_back(purge);
    rm_times.push_back(rm);
    std::printf("round %d: purge_channel_mirror %.1f ms, rm -rf %.1f ms\n", round + 1, purge * 1e3, rm * 1e3);
  }
  const double p = median(purge_times), r = median(rm_times);
  std::printf(
      "%d files in %d directories, median of %d rounds: purge_channel_mirror %.1f ms, rm -rf %.1f ms, "
      "ratio %.2fx (goal: at most 1.5x)\n",
      kDirs * kFilesPerDir, kDirs, kRounds, p * 1e3, r * 1e3, p / r);
  fs::remove_all(dir, ec);
  return 0;
}
