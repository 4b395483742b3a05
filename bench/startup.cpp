// Whole-process time of korvel start-up: `--version`, and `whoami` through
// admission and the invocation record, against /bin/true. The binary is
// KORVEL_BINARY, else the korvel built next to this bench directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string korvel_binary() {
  if (const char* env = std::getenv("KORVEL_BINARY"); env && *env) return env;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "korvel").string();
}

// Runs argv to completion with stdin, stdout and stderr on /dev/null.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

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
