// Whole-process time of korvel start-up: `--version`, and `whoami` through
// admission and the invocation record, against /bin/true. The binary is
// KORVEL_BINARY, else the korvel built next to this bench directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::bench::korvel_binary;

bool run(const std::vector<std::string>& args) { return korvel::bench::run_process(args).waited; }

void Spawn(benchmark::State& state, std::vector<std::string> args) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(tmpl.data());
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("KORVEL_HOME");
  for (auto _ : state)
    if (!run(args)) state.SkipWithError("spawn failed");
  std::error_code ec;
  fs::remove_all(home, ec);
}

void BM_BinTrue(benchmark::State& state) { Spawn(state, {"/bin/true"}); }
void BM_KorvelVersion(benchmark::State& state) { Spawn(state, {korvel_binary(), "--version"}); }
void BM_KorvelAdmittedWhoami(benchmark::State& state) { Spawn(state, {korvel_binary(), "whoami"}); }

BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KorvelVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KorvelAdmittedWhoami)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
