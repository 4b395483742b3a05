// Staging a 256 MiB snapshot (four 64 MiB segments) from the backend
// stand-in over loopback with four workers, verification included, side by
// side with the curl tool fetching the same four objects in parallel.
// Prints both throughputs and their ratio (goal: staging >= 0.9 x curl).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/state_paths.hpp"
#include "store/layout.hpp"
#include "store/staging.hpp"
#include "store/staging_stand_in.hpp"
#include "util/digest.hpp"

// The environment that the curl child inherits through posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvel::testing::FakeBackendProcess;

// Four 64 MiB segments make the 256 MiB snapshot; kSegments also sets the number of staging
// workers and curl's parallel limit.
constexpr std::uint64_t kSegment = 64ull * 1024 * 1024;
constexpr int kSegments = 4;
const std::string kBucket = "store-ws-1";

// State shared by prepare, both benchmarks, the reporter and main, held in the single static
// instance that setup() returns.
struct Setup {
  std::unique_ptr<FakeBackendProcess> backend;
  std::string token;
  // The job that describes the snapshot; prepare fills in its segments, sizes and digests before
  // any benchmark runs.
  korvel::DownloadJob job{.session_id = korvel::SafeId::parse("bench-session").value()};
  fs::path scratch;
  // Each round's throughput.
  std::vector<double> stage_rounds, curl_rounds;
};

Setup& setup() {
  static Setup s;
  return s;
}

// Fills the string 8 bytes per step from an xorshift sequence seeded per segment; a tail shorter
// than 8 bytes would stay zero, which a 64 MiB size never leaves. Different seeds give different
// segments, so each segment has its own digest.
std::string segment_bytes(std::uint64_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// Must run before any benchmark. It starts the backend, gets a member token, makes the scratch
// directory and uploads each segment, hashing it alone and also into the whole-snapshot digest.
void prepare() {
  Setup& s = setup();
  s.backend = std::make_unique<FakeBackendProcess>();
  s.token = korvel::testing::reset_with_member(*s.backend);
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  s.scratch = ::mkdtemp(tmpl.data());
  korvel::Hasher whole = korvel::Hasher::sha256();
  for (int i = 0; i < kSegments; ++i) {
    std::string bytes = segment_bytes(kSegment, static_cast<std::uint32_t>(i));
    std::string name = korvel::segment_name(s.job.session_id, 1, static_cast<std::uint64_t>(i));
    korvel::testing::put_object(*s.backend, kBucket, korvel::segment_object_key(name), bytes);
    // Each segment's name, size and digest go into the job so staging can check every download
    // against them.
    s.job.segments.push_back({name, bytes.size(), korvel::sha256_hex(bytes)});
    whole.update(bytes);
  }
  s.job.generation = 1;
  s.job.total_size = kSegment * kSegments;
  s.job.total_sha256 = whole.finish_hex();
  s.job.layout_sha256 = std::string(64, '0');
  s.job.layout_tag = korvel::layout_tag(1, 1, s.job.layout_sha256);
}

// Times stage_snapshot from start to finish; removing the staging directory is paused out of the
// timing, so every iteration downloads all four segments again.
void BM_StageSnapshot(benchmark::State& state) {
  Setup& s = setup();
  korvel::StorageContext storage = korvel::testing::storage_for(*s.backend, s.token);
  korvel::StageOptions options;
  options.workers = kSegments;
  fs::path dir = korvel::staging_dir(s.scratch / "mirror" / "ch-1", s.job.session_id);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    korvel::StageOutcome outcome =
        korvel::stage_snapshot(storage, kBucket, "ws-1", "ch-1", s.job, dir, std::nullopt, options);
    if (!outcome.staged()) {
      // A failed outcome carries its own error text, and any other outcome that did not stage is
      // reported as stopped. Skipping ends this benchmark, so its byte count is never set.
      state.SkipWithError(outcome.failed() ? outcome.failed()->error.text().c_str() : "stopped");
      return;
    }
  }
  // Iterations times 256 MiB lets the library report bytes_per_second, which RatioReporter
  // collects.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.job.total_size));
}

// The curl tool, four transfers at once, each into its own file.
void BM_CurlParallel(benchmark::State& state) {
  Setup& s = setup();
  // One curl process fetches all four objects at once, sending the anon key and the bearer token
  // as headers; --fail turns an HTTP error into a non-zero exit.
  std::vector<std::string> args = {"/usr/bin/curl",
                                   "-sS",
                                   "--no-progress-meter",
                                   "--fail",
                                   "--parallel",
                                   "--parallel-max",
                                   std::to_string(kSegments),
                                   "-H",
                                   "apikey: " + s.backend->anon_key(),
                                   "-H",
                                   "Authorization: Bearer " + s.token};
  for (int i = 0; i < kSegments; ++i) {
    args.push_back("-o");
    args.push_back((s.scratch / ("curl-" + std::to_string(i))).string());
    args.push_back(s.backend->url() + "/storage/v1/object/" + kBucket + "/" +
                   korvel::segment_object_key(s.job.segments[static_cast<std::size_t>(i)].name));
  }
  // argv points into the strings held in args, so args must outlive every spawn in the loop below.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl did not start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A curl that died from a signal or exited non-zero ends the run with an error instead of a
    // throughput.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.job.total_size));
}

// For an even count this takes the mean of the two middle values, so rounds of 100, 200, 300 and
// 400 give 250. main checks for empty input before calling it.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the bytes per second of each round for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs that have an error or lack a bytes_per_second counter are skipped. The rest go to the
  // list for their function name, and printing is then left to the console reporter.
  void ReportRuns(const std::vector<Run>& runs) override {
    Setup& s = setup();
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      if (run.run_name.function_name == "BM_StageSnapshot") s.stage_rounds.push_back(it->second);
      if (run.run_name.function_name == "BM_CurlParallel") s.curl_rounds.push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Rounds alternate between the two, so that both meet the same load.
int register_rounds() {
  // Five rounds, each registering curl and then staging, so the runs alternate in registration
  // order; the result is five runs of each benchmark with two iterations per run.
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("BM_CurlParallel", BM_CurlParallel)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    benchmark::RegisterBenchmark("BM_StageSnapshot", BM_StageSnapshot)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  return 0;
}
// Registration happens during static initialization, before main calls Initialize.
const int kRegistered = register_rounds();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // prepare runs after Initialize has parsed the library flags and before any benchmark uses the
  // backend or the job.
  prepare();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Setup& s = setup();
  // Either list is empty when its benchmark errored on every run or was filtered out, and then no
  // ratio is printed.
  if (!s.curl_rounds.empty() && !s.stage_rounds.empty()) {
    double stage = median(s.stage_rounds), curl = median(s.curl_rounds);
    std::printf("median of rounds: staging %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (goal >= 0.90)\n",
                stage / 1048576.0, curl / 1048576.0, stage / curl);
  }
  std::error_code ec;
  fs::remove_all(s.scratch, ec);
  // The backend is stopped only after the scratch directory is removed and before the library
  // shuts down.
  s.backend.reset();
  benchmark::Shutdown();
  return 0;
}
