// append_jsonl throughput: lines per second with 1 and 8 processes
// appending to one log at once. Each round starts from an empty log and
// checks afterwards that every line arrived whole.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/jsonl.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::Json;

constexpr int kLinesPerProcess = 2000;

// Whole lines in the log that parse as JSON objects.
long whole_lines(const fs::path& log) {
  std::ifstream in(log);
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    auto v = korvel::json::parse(line);
    if (v && v->is_object()) ++n;
  }
  return n;
}

void append_lines(const fs::path& log, int proc) {
  for (int i = 0; i < kLinesPerProcess; ++i)
    korvel::append_jsonl(log, Json{{"event", "bench"}, {"proc", proc}, {"seq", i}, {"ts", 1700000000.125}});
}

void BM_AppendJsonl(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path log = dir / "log" / "sync.jsonl";
  long lost = 0;

  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(log);
    state.ResumeTiming();

    if (procs == 1) {
      append_lines(log, 0);
    } else {
      std::vector<pid_t> kids;
      for (int p = 0; p < procs; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
          append_lines(log, p);
          ::_exit(0);
        }
        kids.push_back(pid);
      }
      for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    }

    state.PauseTiming();
    lost += static_cast<long>(procs) * kLinesPerProcess - whole_lines(log);
    state.ResumeTiming();
  }

  state.SetItemsProcessed(state.iterations() * procs * kLinesPerProcess);
  state.counters["lost_lines"] = static_cast<double>(lost);
  if (lost != 0) state.SkipWithError("lines were lost");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_AppendJsonl)->ArgName("processes")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
