// The cost of recording usage events beside the cost of starting korvel:
// one sync_tick event built and appended to the outbox, and a 20-channel
// run (the installation id read once, each channel's health record read,
// twenty events appended one by one, or together), against
// `korvel --version` as a whole process.
// Goals: one event <= 0.01x that start-up, the 20-channel run <= 0.1x.
//
// The event carries every key a sync_tick event has (the full counts
// object included), so its size and shape are those of the real ones.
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
#include "metrics/installation.hpp"
#include "metrics/usage_event.hpp"
#include "processes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel;

constexpr int kChannels = 20;

using korvel::bench::korvel_binary;

fs::path& scratch() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

UsageEvent sync_tick(const std::string& at, const std::string& channel_id, const std::string& reporter_id,
                     const ClientContext& context) {
  UsageEvent e = event_envelope(at, "claude-code", "0b6f3c1e-7a52-4d7e-9f0a-2c4b8e1d5a93", channel_id,
                                "sync_tick", context);
  e["reporter_id"] = reporter_id;
  e["transfer_errors"] = Json::array({Json{{"direction", "download"}, {"error_class", "network"}}});
  e["outcome"] = "synced";
  e["state"] = "published";
  e["error_class"] = "none";
  Json counts = Json::object();
  for (const char* key : {"duration_secs", "channels", "up_bytes", "down_bytes", "up_full", "up_delta",
                          "down_full", "down_delta", "up_to_date", "uploaded", "downloaded", "up_remaining",
                          "down_remaining", "up_failed", "down_failed", "up_deferred", "down_deferred",
                          "progressed", "remaining", "parked", "backlog_age_secs", "cooldown_secs",
                          "health_observed", "health_clean", "health_failures", "health_incomplete",
                          "size_bytes", "record_count", "compactions", "human_mentions"})
    counts[key] = 1234;
  e["counts"] = std::move(counts);
  return e;
}

const ClientContext kContext{ModelFamily::ClaudeOpus, "2.0.14"};

void BM_KorvelVersion(benchmark::State& state) {
  std::string binary = korvel_binary();
  std::vector<char*> argv = {binary.data(), const_cast<char*>("--version"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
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

// The event alone, built and serialised, without the append.
void BM_BuildSyncTick(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(json::dump_compact(sync_tick(format_utc_millis(now_unix()), "ch-1", "r", kContext)));
}

void BM_OneSyncTick(benchmark::State& state) {
  const std::string reporter_id = load_or_create_installation().installation_id;
  for (auto _ : state) append_outbox_event(sync_tick(format_utc_millis(now_unix()), "ch-1", reporter_id, kContext));
}

// A run's events, one a channel, appended one by one (by_run false) or
// together under one hold of the appender's lock (by_run true).
void twenty_channel_run(benchmark::State& state, bool by_run) {
  std::vector<SafeId> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back(*SafeId::parse("channel-" + std::to_string(i)));
  for (auto _ : state) {
    const std::string at = format_utc_millis(now_unix());
    const std::string reporter_id = load_or_create_installation().installation_id;
    std::vector<UsageEvent> events;
    for (const SafeId& channel : channels) {
      UsageEvent e = sync_tick(at, channel.str(), reporter_id, kContext);
      if (auto health = read_channel_health(channel_mirror_dir(channel)))
        e["counts"]["health_failures"] = health->consecutive_failures;
      if (by_run)
        events.push_back(std::move(e));
      else
        append_outbox_event(e);
    }
    if (by_run) append_outbox_events(events);
  }
}
void BM_TwentyChannelRun(benchmark::State& state) { twenty_channel_run(state, false); }
void BM_TwentyChannelRunOneAppend(benchmark::State& state) { twenty_channel_run(state, true); }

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
BENCHMARK(BM_TwentyChannelRunOneAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
    std::printf("korvel --version %.0f us; one event %.4fx (goal <= 0.01); %d-channel run %.3fx appending each "
                "event, %.3fx appending the run's events together (goal <= 0.1)\n",
                start * 1e6, ratio("BM_OneSyncTick"), kChannels, ratio("BM_TwentyChannelRun"),
                ratio("BM_TwentyChannelRunOneAppend"));
  }
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  benchmark::Shutdown();
  return 0;
}
