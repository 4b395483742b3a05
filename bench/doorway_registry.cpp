// The doorway registry's costs:
//  - start-up to the first `initialize` answer, which now reads the process
//    table and hashes the binary, beside one `ps -axww -o
//    pid=,user=,lstart=,command=` and one `sha256sum` of the binary timed
//    in the same run; goal: within their sum + 10 ms;
//  - a sweep of 200 stale registrations and 200 stale image records beside
//    one ps run; goal: within it + 50 ms.
//
// usage: bench_doorway_registry
//
// The binary is KORVEL_BINARY, else the korvel of this build tree. Medians
// of 21 runs each.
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

#include "doorway/registry.hpp"
#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 21;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string korvel_binary() {
  if (const char* env = std::getenv("KORVEL_BINARY"); env && *env) return env;
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "korvel").string();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs argv with its output on /dev/null; milliseconds to its end.
double run_ms(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms_since(t0);
}

// korvel mcp started, one initialize answered: milliseconds to the answer.
double first_answer_ms(const std::string& binary) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("mcp"), nullptr};
  const std::string line =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  auto t0 = Clock::now();
  pid_t pid = -1;
  posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  if (::write(to[1], line.data(), line.size()) < 0) return -1;
  char chunk[1 << 16];
  std::string got;
  while (got.empty() || got.back() != '\n') {
    ssize_t n = ::read(from[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  const double ms = ms_since(t0);
  ::close(to[1]);
  while (::read(from[0], chunk, sizeof chunk) > 0) {
  }
  ::close(from[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

// 200 registrations and image records of processes that do not run.
void plant_stale_records() {
  using namespace korvel;
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::uint32_t pid = 3'000'000 + i;
    Registration r{pid,
                   "Thu Dec 3 09:00:01 2026",
                   "b",
                   "codex",
                   "0.9.4",
                   "/x/korvel",
                   0,
                   0,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt};
    (void)write_registration(doorways_dir() / (std::to_string(pid) + ".json"), r);
    ImageRecord image{pid, r.started, "/h", "b", "0.9.4", std::nullopt, 0, "running", std::nullopt, 0};
    (void)write_image_record(image);
  }
}

}  // namespace

int main() {
  korvel::testing::TempDir home;
  const std::string binary = korvel_binary();
  const std::vector<std::string> ps{"/bin/ps", "-axww", "-o", "pid=,user=,lstart=,command="};

  std::vector<double> startup, ps_runs, hashes, sweeps;
  for (int i = 0; i < kRuns; ++i) {
    startup.push_back(first_answer_ms(binary));
    ps_runs.push_back(run_ms(ps));
    hashes.push_back(run_ms({"sha256sum", binary}));
  }
  for (int i = 0; i < kRuns; ++i) {
    plant_stale_records();
    auto t0 = Clock::now();
    korvel::sweep_doorway_registry(korvel::doorways_dir());
    sweeps.push_back(ms_since(t0));
  }
  const double s = median(startup), p = median(ps_runs), h = median(hashes), w = median(sweeps);
  std::printf("first initialize answer: %.2f ms (ps %.2f ms + sha256sum %.2f ms + 10 ms = %.2f ms): %s\n", s,
              p, h, p + h + 10, s <= p + h + 10 ? "met" : "NOT met");
  std::printf("sweep of 200 + 200 stale records: %.2f ms (ps %.2f ms + 50 ms = %.2f ms): %s\n", w, p, p + 50,
              w <= p + 50 ? "met" : "NOT met");
  std::printf("left after the last sweep: %zu registrations, %zu image records\n",
              korvel::json_files_in(korvel::doorways_dir()).size(),
              korvel::json_files_in(korvel::images_dir()).size());
  return 0;
}
