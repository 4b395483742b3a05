// Pinning throughput against the single-core digest bound.
//
// usage: bench_pinning [ROOT]
//
// The file, 1 GiB of pseudo-random bytes, is kept under ROOT (default
// /tmp/korvel-bench-pin), made when missing (input_cache.hpp). It is read
// once to warm the page cache. The bound comes from `openssl speed -evp
// sha256` and `-evp md5` in the same run: a full pin feeds every byte to
// three SHA-256 digests (total, segment, part) and two MD5 digests (segment,
// part), so one core needs 3/sha256 + 2/md5 seconds per byte. Pinning runs
// three times; the best time counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "input_cache.hpp"
#include "store/pinning.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 1024ull * 1024 * 1024;

void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < kSize; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void warm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
  }
}

// Bytes per second of one digest on one core, from `openssl speed`.
double openssl_rate(const char* algo) {
  std::string cmd = std::string("openssl speed -seconds 3 -bytes 1048576 -evp ") + algo + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) {
    char name[64];
    double k = 0;
    if (std::sscanf(line, "%63s %lfk", name, &k) == 2 && std::string(name) == algo) rate = k * 1000;
  }
  ::pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      korvel::bench::cached_input(argc > 1 ? argv[1] : "/tmp/korvel-bench-pin", "", [](const fs::path& made) {
        make_file(made / "transcript.jsonl");
        return true;
      });
  if (dir.empty()) return std::fprintf(stderr, "could not make the transcript\n"), 1;
  const fs::path path = dir / "transcript.jsonl";
  const std::uint64_t size = fs::file_size(path);
  warm(path);

  const double sha = openssl_rate("sha256");
  const double md5 = openssl_rate("md5");
  if (sha <= 0 || md5 <= 0) {
    std::fprintf(stderr, "could not read `openssl speed`\n");
    return 1;
  }
  const double bound = 1.0 / (3.0 / sha + 2.0 / md5);

  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto pin = korvel::pin_segments(path, 0, size, korvel::kPublishSegmentSize, {});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!pin) {
      std::fprintf(stderr, "pin failed: %s\n", pin.error().text().c_str());
      return 1;
    }
    best = std::min(best, secs);
  }
  const double rate = static_cast<double>(size) / best;
  std::printf("openssl sha256: %.0f MB/s, md5: %.0f MB/s\n", sha / 1e6, md5 / 1e6);
  std::printf("single-core bound (3 sha256 + 2 md5 per byte): %.0f MB/s\n", bound / 1e6);
  std::printf("pinning %.2f GiB: best %.3f s, %.0f MB/s = %.2fx the bound\n",
              static_cast<double>(size) / (1 << 30), best, rate / 1e6, rate / bound);
  return 0;
}
