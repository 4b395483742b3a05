// The cost of recording usage events beside the cost of starting korvel:
// the sync_tick writer as sync runs it (the session's trigger record and
// the installation id read, each channel's health record read, the run's
// events appended together) for one channel and for twenty, and one event
// built alone, against `korvel --version` as a whole process.
// Goals: one event <= 0.01x that start-up, the 20-channel run <= 0.1x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/health.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "processes.hpp"
#include "session/tick_events.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel;

constexpr int kChannels = 20;
const ClientContext kContext{ModelFamily::ClaudeOpus, "2.0.14"};
const SessionIdentity kSession{"claude-code", "0b6f3c1e-7a52-4d7e-9f0a-2c4b8e1d5a93", "/t/s.jsonl"};

using korvel::bench::korvel_binary;

fs::path& scratch() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// A channel report with something in every part an event reads.
ChannelSyncReport busy_report(const std::string& channel_id) {
  ChannelSyncReport r;
  r.channel_id = channel_id;
  r.uploaded = {"u1"};
  r.downloaded = {"d1", "d2"};
  r.upload_transfer = {.full = 1, .delta = 0, .logical_bytes = 4096, .client_bytes = 4096};
  r.download_transfer = {.full = 1, .delta = 1, .logical_bytes = 8192, .client_bytes = 6000};
  r.download_faults = {FaultRecord{"network", "timeout", "m", 0}};
  r.remaining = {{"d3", "slots"}, {"u2", std::nullopt, true}};
  r.staged_oldest_unix = now_unix() - 300;
  SessionFacts facts;
  facts.size_bytes = 1 << 20;
  facts.record_count = 400;
  r.sessions = {{kSession.session_id, facts, kContext}};
  return r;
}

std::vector<ChannelSyncReport> reports_of(int count) {
  std::vector<ChannelSyncReport> reports;
  for (int i = 0; i < count; ++i) reports.push_back(busy_report("channel-" + std::to_string(i)));
  return reports;
}

TickRun tick_run() {
  return {.outcome = "synced", .started_at = now_unix() - 2.5, .cooldown_secs = std::nullopt};
}

void BM_KorvelVersion(benchmark::State& state) {
  std::string binary = korvel_binary();
  std::vector<char*> argv = {binary.data(), const_cast<char*>("--version"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("korvel --version failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The event alone, built and serialised, without reading or appending.
void BM_BuildSyncTick(benchmark::State& state) {
  const std::vector<ChannelSyncReport> reports = reports_of(1);
  const TickSurroundings around{.now = now_unix(), .state = "published", .reporter_id = "r", .health = {}};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        json::dump_compact(sync_tick_events(kSession, reports, tick_run(), around).front()));
}

// The writer as sync calls it: trigger record, installation, health, append.
void BM_OneSyncTick(benchmark::State& state) {
  const std::vector<ChannelSyncReport> reports = reports_of(1);
  for (auto _ : state) emit_sync_tick_events(kSession, reports, tick_run());
}

void BM_TwentyChannelRun(benchmark::State& state) {
  const std::vector<ChannelSyncReport> reports = reports_of(kChannels);
  for (auto _ : state) emit_sync_tick_events(kSession, reports, tick_run());
}

// Mean real time of each benchmark, for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_KorvelVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildSyncTick)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneSyncTick)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwentyChannelRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("KORVEL_HOME", (scratch() / "home").c_str(), 1);
  ::setenv("HOME", scratch().c_str(), 1);
  // Half the channels have a health record to read.
  for (int i = 0; i < kChannels; i += 2) {
    HealthAttempt attempt;
    (void)record_channel_health(channel_mirror_dir(*SafeId::parse("channel-" + std::to_string(i))), attempt,
                                now_unix());
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double start = reporter.seconds["BM_KorvelVersion"];
  if (start > 0) {
    auto ratio = [&](const char* name) { return reporter.seconds[name] / start; };
    std::printf(
        "korvel --version %.0f us; one event %.4fx (goal <= 0.01); %d-channel run %.3fx (goal <= 0.1)\n",
        start * 1e6, ratio("BM_OneSyncTick"), kChannels, ratio("BM_TwentyChannelRun"));
  }
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  benchmark::Shutdown();
  return 0;
}
