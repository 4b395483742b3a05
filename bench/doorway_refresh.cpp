// One self-refresh of `korvel mcp`, with the project's binary as the new
// build, timed two ways:
//  - the blocking steps of an attempt one at a time, in-process: the copy
//    and hash into a staging directory, the handoff written, flushed and
//    read back, the candidate's probe (the binary run as `mcp
//    --handoff-probe`, which hashes itself), the ticker's stop, asked at a
//    point of its 500 ms sleep that moves from round to round, and the
//    image record marked "transitioning" under admission;
//  - a whole doorway started from a copy of the binary, a client pinging it
//    every 50 ms, and a new build (the copy plus one byte) renamed in over
//    the copy: the "replacing" to "resumed" records of log/doorway.jsonl
//    (the exec and the new image's start-up), and the longest answer delay
//    the client saw across the refresh, which is the loop's whole block.
// Goal: under 1 s blocked, most of it the ticker's 500 ms wake-up.
//
// usage: bench_doorway_refresh [ROUNDS]   (default 5)
//
// The binary is KORVEL_BINARY, else the korvel of this build tree. The
// state home and HOME are a temporary directory, removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doorway/handoff.hpp"
#include "doorway/probe.hpp"
#include "doorway/refresh.hpp"
#include "doorway/registry.hpp"
#include "doorway/ticker.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "processes.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::bench::PipedChild;

constexpr auto kPingEvery = std::chrono::milliseconds(50);

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void print_row(const char* what, const Figures& f) {
  std::printf("  %-34s median %7.1f ms   max %7.1f ms\n", what, f.median(), f.max());
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What a doorway with an initialized client and nothing buffered hands over.
korvel::Handoff sample_handoff(const std::string& program, const std::string& hash) {
  korvel::Handoff h;
  h.registration.pid = static_cast<std::uint32_t>(::getpid());
  h.registration.started = "Sun Dec 13 08:00:00 2026";
  h.registration.program = program;
  h.registration.label = "bench";
  h.registration.previous_build = std::string(64, 'a');
  h.connection = korvel::Connection{true, "2025-06-18", "bench", std::nullopt};
  h.image.build_id = hash;
  return h;
}

// The in-process steps; false when one of them failed.
bool time_steps(const std::string& binary, int rounds) {
  Figures copy, handoff, probe, ticker, mark, sum;
  const fs::path staging = korvel::lifecycle_staging_dir();
  for (int r = 0; r < rounds; ++r) {
    const fs::path dir = staging / (std::to_string(::getpid()) + "-" + std::to_string(r + 1));

    auto t0 = Clock::now();
    korvel::UniqueFd installed(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
    auto hash = korvel::stage_program_copy(installed.get(), dir);
    installed.reset();
    copy.add(ms_since(t0));
    if (!hash) return std::fprintf(stderr, "staging failed: %s\n", hash.error().c_str()), false;

    t0 = Clock::now();
    auto fd = korvel::write_handoff_file(dir / "handoff.json",
                                         korvel::encode_handoff(sample_handoff(binary, *hash)));
    if (!fd) return std::fprintf(stderr, "handoff failed: %s\n", fd.error().c_str()), false;
    std::string text(static_cast<std::size_t>(::lseek(fd->get(), 0, SEEK_END)), '\0');
    if (::pread(fd->get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        !korvel::parse_handoff(text))
      return std::fprintf(stderr, "the handoff did not read back\n"), false;
    handoff.add(ms_since(t0));

    t0 = Clock::now();
    auto answer = korvel::probe_candidate((dir / "korvel").string(), text);
    probe.add(ms_since(t0));
    if (!answer) return std::fprintf(stderr, "probe failed: %s\n", answer.error().message.c_str()), false;
    if (auto refused = korvel::check_probe_answer(*answer, *hash, std::string("2025-06-18")))
      return std::fprintf(stderr, "probe refused: %s\n", refused->c_str()), false;

    // The doorway's ticker with its real schedule, stopped at a point of its
    // sleep that moves through the 500 ms from round to round.
    korvel::DoorwayTicker tick(binary,
                               korvel::TickerHooks{[](const std::string&, double now) { return now + 60; },
                                                   [] { return false; }, korvel::now_unix});
    tick.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 500 * r / rounds));
    t0 = Clock::now();
    if (!tick.wait_stopped()) return std::fprintf(stderr, "the ticker did not stop\n"), false;
    ticker.add(ms_since(t0));

    t0 = Clock::now();
    auto admission = korvel::enter_admission();
    auto before = korvel::mark_image_transitioning(
        korvel::own_image_record("Sun Dec 13 08:00:00 2026", std::string(64, 'a'), std::nullopt, 0), *hash);
    admission = korvel::UniqueFd();
    mark.add(ms_since(t0));
    if (!before)
      return std::fprintf(stderr, "the image record was not marked: %s\n", before.error().text().c_str()),
             false;

    sum.add(copy.values.back() + handoff.values.back() + probe.values.back() + ticker.values.back() +
            mark.values.back());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("in-process steps of one attempt (%d rounds):\n", rounds);
  print_row("copy and hash into staging", copy);
  print_row("handoff written, flushed, read", handoff);
  print_row("candidate probe", probe);
  print_row("ticker stop", ticker);
  print_row("admission and image record mark", mark);
  print_row("sum", sum);
  return true;
}

// The client: one ping every 50 ms, each answer's delay kept with the time
// it was asked.
class Pinger {
 public:
  explicit Pinger(const PipedChild& doorway) : doorway_(doorway), thread_([this] { run(); }) {}
  ~Pinger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }
  // The longest delay of a ping asked at or after from.
  double longest_since(Clock::time_point from) {
    std::lock_guard lock(mutex_);
    double longest = 0;
    for (const auto& [asked, ms] : delays_)
      if (asked >= from) longest = std::max(longest, ms);
    return longest;
  }

 private:
  void run() {
    auto next = Clock::now();
    std::string answer;
    for (int id = 1000; !stop_; ++id) {
      std::this_thread::sleep_until(next);
      const auto asked = Clock::now();
      if (!doorway_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                         R"(,"method":"ping"})"
                         "\n") ||
          !doorway_.receive(answer)) {
        failed_ = true;
        return;
      }
      const double ms = ms_since(asked);
      {
        std::lock_guard lock(mutex_);
        delays_.emplace_back(asked, ms);
      }
      next = std::max(next + kPingEvery, Clock::now());
    }
  }

  const PipedChild& doorway_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> delays_;
  std::thread thread_;
};

// The doorway's refresh records, in order.
std::vector<korvel::Json> refresh_records() {
  std::vector<korvel::Json> records;
  std::ifstream in(korvel::doorway_log_path());
  for (std::string line; std::getline(in, line);) {
    auto record = korvel::json::parse(line);
    if (record && korvel::json::get_string(*record, "event") == "refresh") records.push_back(*record);
  }
  return records;
}

// Copies the build beside program and renames it into place.
bool install(const fs::path& program, const std::string& bytes) {
  const fs::path beside = program.parent_path() / ".korvel.new";
  {
    std::ofstream out(beside, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::permissions(beside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::error_code ec;
  fs::rename(beside, program, ec);
  return !ec;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool time_whole_refreshes(const std::string& binary, const fs::path& installed_dir, int rounds) {
  const std::string build = read_all(binary);
  const fs::path program = installed_dir / "korvel";
  fs::create_directories(installed_dir);
  if (!install(program, build)) return std::fprintf(stderr, "cannot copy the binary\n"), false;
  // The process table's start texts lag the clock by up to a couple of
  // seconds; a copy older than that lets the doorway tell its own build.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  PipedChild doorway = PipedChild::start({program.string(), "mcp"});
  std::string answer;
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  if (doorway.pid < 0 || !doorway.send(initialize) || !doorway.receive(answer))
    return std::fprintf(stderr, "korvel mcp did not answer initialize\n"), false;

  Figures exec_to_resumed, longest;
  bool ok = true;
  {
    Pinger pinger(doorway);
    for (int r = 1; r <= rounds && ok; ++r) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto from = Clock::now();
      if (!install(program, build + std::string(static_cast<std::size_t>(r), '\1'))) {
        std::fprintf(stderr, "cannot install build %d\n", r);
        ok = false;
        break;
      }
      std::vector<korvel::Json> records;
      while ((records = refresh_records()).size() < static_cast<std::size_t>(2 * r)) {
        if (pinger.failed() || ms_since(from) > 30000) {
          std::fprintf(stderr, "refresh %d did not complete (%zu records)\n", r, records.size());
          ok = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ok) break;
      const auto& replacing = records[records.size() - 2];
      const auto& resumed = records.back();
      if (korvel::json::get_string(replacing, "state") != "replacing" ||
          korvel::json::get_string(resumed, "state") != "resumed") {
        std::fprintf(stderr, "refresh %d: unexpected records\n", r);
        ok = false;
        break;
      }
      exec_to_resumed.add(1000 * (resumed["ts"].get<double>() - replacing["ts"].get<double>()));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pings after it
      longest.add(pinger.longest_since(from));
    }
    pinger.stop();
    ok = ok && !pinger.failed();
  }
  const int status = doorway.finish();
  if (!ok) return false;
  std::printf("whole doorway, %d refreshes in a row (exit status %d):\n", rounds, status);
  print_row("exec to the \"resumed\" record", exec_to_resumed);
  print_row("longest ping answer (every 50 ms)", longest);
  std::printf("goal: under 1000 ms blocked, most of it the ticker's 500 ms wake-up\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-refresh-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::fprintf(stderr, "no temporary directory\n"), 1;
  const fs::path root = tmpl;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("KORVEL_HOME", (root / "home").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = korvel::bench::korvel_binary();
  std::printf("binary %s (%.1f MiB); load %s\n", binary.c_str(),
              static_cast<double>(fs::file_size(binary)) / (1 << 20), load_average().c_str());
  std::fflush(stdout);
  bool ok = time_steps(binary, rounds);
  std::fflush(stdout);
  ok = ok && time_whole_refreshes(binary, root / "installed", rounds);
  std::printf("load after: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
