// Records per second through write_file_atomic against a bare
// write + fsync + rename loop on the same directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/files.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kRecord(200, 'r');

// Scratch directory under $TMPDIR (or /tmp), removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_WriteFileAtomic(benchmark::State& state) {
  Scratch s;
  fs::path target = s.dir / "record.json";
  for (auto _ : state) {
    auto ok = korvel::write_file_atomic(target, kRecord, 0600);
    if (!ok) state.SkipWithError(ok.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The bare loop; with flush_dir it also flushes the directory after the
// rename, as the atomic writer does.
void BareLoop(benchmark::State& state, bool flush_dir) {
  Scratch s;
  fs::path target = s.dir / "record.json";
  fs::path temp = s.dir / ".record.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kRecord.data(), kRecord.size()) != static_cast<ssize_t>(kRecord.size()) ||
        korvel::durable_flush(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0)
      state.SkipWithError("bare write failed");
    if (fd >= 0) ::close(fd);
    if (flush_dir) {
      int dfd = ::open(s.dir.c_str(), O_RDONLY | O_CLOEXEC);
      korvel::durable_flush(dfd);
      ::close(dfd);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareWriteFsyncRename(benchmark::State& state) { BareLoop(state, false); }
void BM_BareWriteFsyncRenameDirFsync(benchmark::State& state) { BareLoop(state, true); }

BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRenameDirFsync)->UseRealTime();
BENCHMARK(BM_WriteFileAtomic)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
