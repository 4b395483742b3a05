// The engagement scan of a session with 10,000 actions (2,000 closed turns)
// and 200 served maps: a first scan, which reports everything, and a rescan
// with everything known; beside them, appending the first scan's lines to a
// fresh outbox event by event (append_outbox_event) and in one write.
// Goals: the rescan under 20 ms; the first scan at most 1.5x the appends.
//
// usage: bench_engagement_scan [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/engagement_scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// Every timestamp below is kStart plus a multiple of 10 seconds, so action i sits at kStart + 10*i
// and the last action, 9,999, at kStart + 99,990.
constexpr double kStart = 1767268800;  // 2026-01-01T12:00:00Z
constexpr int kActions = 10000;
// Action i belongs to turn i / 5, so action 12 is in turn 2, and 10,000 actions make 2,000 turns.
constexpr int kPerTurn = 5;
constexpr int kMaps = 200;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, sorts it and returns the upper middle when the count is even (four values give
// index 2); it needs a non-empty vector, which rounds >= 1 ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paths cycle through 500 names by n % 500, so action reads and map sessions share paths: action 7
// and map session 507 both name codex-7.
std::string mirror_path(int n) {
  return "/Users/dev/.korvel/mirror/c1/codex-" + std::to_string(n % 500) + ".jsonl";
}

TranscriptScan make_scan() {
  TranscriptScan scan;
  scan.model = "claude-opus-4-1";
  scan.client_version = "2.0.14";
  scan.facts.last_activity_at = format_utc(kStart + kActions * 10);
  // Ten seconds after the last action's timestamp.
  for (int i = 0; i < kActions; ++i) {
    ToolAction a;
    a.record = static_cast<std::uint64_t>(i * 2);
    a.turn = static_cast<std::uint64_t>(i / kPerTurn);
    a.at = format_utc(kStart + i * 10);
    // Of each ten actions, one is a doorway open, seven are mirror reads and two are CLI syncs:
    // 1,000, 7,000 and 2,000 in all, with records on even numbers.
    if (i % 10 == 0) {
      a.kind = ActionKind::Doorway;
      a.tool = "mcp__korvel__open";
      a.surface = "mcp";
    } else if (i % 10 < 8) {
      a.kind = ActionKind::Mirror;
      a.tool = "Read";
      a.paths = {mirror_path(i)};
    } else {
      a.kind = ActionKind::Cli;
      a.tool = "Bash";
      a.verb = "sync";
    }
    scan.actions.push_back(std::move(a));
  }
  // Turn t's record, t*10, and its time, kStart + 50*t, match those of its first action, action
  // 5*t.
  for (int t = 0; t < kActions / kPerTurn; ++t) {
    TurnSummary turn;
    turn.turn = static_cast<std::uint64_t>(t);
    turn.closed = true;
    turn.actions = kPerTurn;
    turn.kind = ActionKind::Doorway;
    turn.at = format_utc(kStart + t * kPerTurn * 10);
    turn.record = static_cast<std::uint64_t>(t * kPerTurn * 2);
    scan.turns.push_back(std::move(turn));
  }
  return scan;
}

// Maps of 10 sessions each, one served 2 s after every 50th action.
ServedMaps make_maps() {
  ServedMaps record;
  for (int m = 0; m < kMaps; ++m) {
    Json sessions = Json::array();
    for (int s = 0; s < 10; ++s) sessions.push_back({{"path", mirror_path(m * 10 + s)}});
    const Json map = {{"joined_channels", Json::array({{{"id", "c1"}, {"sessions", std::move(sessions)}}})}};
    // Map m is served at kStart + 500*m + 2; map 3, for example, at kStart + 1,502, two seconds
    // after action 150.
    record.maps.push_back(*summarize_map(map, "mcp", kStart + m * 500 + 2));
  }
  return record;
}

// Each line of the file is parsed as one JSON value; a file that cannot be read yields no lines.
std::vector<Json> lines_of(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument clamps to 1, so every median below has a value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-engagement-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, and KORVEL_HOME points at the new directory before any
  // state path is taken.
  const fs::path scratch = ::mkdtemp(tmpl.data());
  setenv("KORVEL_HOME", scratch.c_str(), 1);
  const SafeId client = SafeId::parse("claude-code").value();
  const SafeId session = SafeId::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const TranscriptScan scan = make_scan();
  const ServedMaps maps = make_maps();
  // Sixty seconds after last_activity_at.
  const double now = kStart + kActions * 10 + 60;

  std::vector<double> first, rescan, rescan_cpu, each, one_write;
  std::size_t events = 0;
  for (int r = 0; r < rounds; ++r) {
    std::error_code ec;
    // Clearing the metrics directory makes the first scan find nothing known; the served maps are
    // written again after the clear.
    fs::remove_all(metrics_dir(), ec);
    if (!write_served_maps(served_maps_path(client, session), maps))
      return std::fprintf(stderr, "cannot write the maps\n"), 1;
    auto t0 = std::chrono::steady_clock::now();
    scan_engagement(client, session, "c1", scan, now);
    first.push_back(seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    // CPU time is taken beside wall time to show how much of the rescan is computation rather than
    // waiting.
    const std::clock_t c0 = std::clock();
    // The same inputs again, right after the first scan, so everything it reports is already
    // known.
    scan_engagement(client, session, "c1", scan, now);
    rescan.push_back(seconds_since(t0));
    rescan_cpu.push_back(static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);

    // A first scan this large passes the outbox's rotation size.
    std::vector<Json> lines = lines_of(rotated_jsonl_path(outbox_path()));
    // The current outbox's lines follow the rotated file's, so events counts both.
    for (Json& line : lines_of(outbox_path())) lines.push_back(std::move(line));
    events = lines.size();
    // Each way of appending starts from an empty metrics directory, so both write the same events
    // into the same starting state.
    fs::remove_all(metrics_dir(), ec);
    t0 = std::chrono::steady_clock::now();
    for (const Json& line : lines) append_outbox_event(line);
    each.push_back(seconds_since(t0));
    fs::remove_all(metrics_dir(), ec);
    t0 = std::chrono::steady_clock::now();
    append_outbox_events(lines);
    one_write.push_back(seconds_since(t0));
  }
  std::error_code ec;
  // The error code absorbs a failed removal.
  fs::remove_all(scratch, ec);

  std::printf("%d actions, %d turns, %d maps: %zu events; %d rounds, medians\n", kActions,
              kActions / kPerTurn, kMaps, events, rounds);
  std::printf("first scan:                 %.1f ms\n", median(first) * 1e3);
  std::printf("rescan, all known:          %.1f ms (goal < 20 ms); %.1f ms of it on the CPU\n",
              median(rescan) * 1e3, median(rescan_cpu) * 1e3);
  // The ratio divides the first scan's median by the event-by-event median; at most 1.5 meets the
  // goal.
  std::printf("appends, event by event:    %.1f ms; first scan %.2fx (goal <= 1.5x)\n", median(each) * 1e3,
              median(first) / median(each));
  std::printf("appends, one write:         %.1f ms; first scan %.2fx\n", median(one_write) * 1e3,
              median(first) / median(one_write));
  return 0;
}
