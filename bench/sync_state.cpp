// The sync state record and the transfer plan at 5,000 sessions:
// read_sync_state plus encode_sync_state against nlohmann's own parse and
// dump of the same bytes, in alternating rounds of one run (goal: at most
// 2x), and plan_transfers over 5,000 jobs (goal: under 5 ms).
//
// usage: bench_sync_state [DIR]   (default /tmp/korvel-bench-sync-state)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "sync/plan.hpp"
#include "sync/sync_state.hpp"

namespace {

using namespace korvel;
// Sets both the number of objects in the record and the number of jobs in the plan.
constexpr int kSessions = 5000;
// An odd number of rounds, so the median is the exact middle sample.
constexpr int kRounds = 15;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks the upper middle value for an even count, as with the 50 planning rounds.
  return v[v.size() / 2];
}

// Zero-pads i to six digits after a fixed prefix, so i = 42 ends in 000042 and no two ids match.
std::string session_id(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "a3bb189e-8bf9-3888-9912-ace4e6%06d", i);
  return id;
}

// A channel state as a busy mirror holds it: every object downloaded, with
// its layout, mirror file and facts.
SyncState busy_state() {
  SyncState state;
  state.version = kSyncStateVersion;
  state.verified_marker_unix = 1767323000.25;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = session_id(i);
    ObjectState o;
    // The etag includes i, so every object gets a distinct etag.
    o.etag = "g3:176732300" + std::to_string(i) + ":" + std::string(64, 'c');
    o.size = 1'000'000 + i;
    o.sha256 = std::string(64, 'a');
    o.layout.generation = 3;
    for (int s = 1; s <= 2; ++s)
      o.layout.segments.push_back(
          {id + ".g00000003.s0000000" + std::to_string(s), 500'000u + i, std::string(64, 'b')});
    o.mirror_file = "20260101T093015Z__claude-code__" + id + ".jsonl";
    SessionFacts f;
    f.started_at = "2026-01-01T09:30:15Z";
    f.last_activity_at = "2026-01-01T11:02:40Z";
    f.size_bytes = o.size;
    f.record_count = 400 + i % 100;
    f.source_title = "Refactor the cache layer " + std::to_string(i);
    f.environment = Environment{"/Users/dev/src/project", std::nullopt, "main", std::nullopt};
    f.korvel_actions = 3;
    f.doorway_calls = 1;
    f.consultations = 2;
    o.facts = f;
    o.materialized_unix = 1767323000.5 + i;
    // object_key turns the session id into the state's key; object_key_session later turns the key
    // back into the id.
    state.objects[object_key(id)] = std::move(o);
  }
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp/korvel-bench-sync-state";
  const std::filesystem::path path = dir / ".sync-state.json";
  const SyncState state = busy_state();
  // Writes the record once; its byte count is the size that every round's re-encoding must match
  // exactly.
  if (auto written = write_sync_state(path, state); !written)
    return std::fprintf(stderr, "%s\n", written.error().text().c_str()), 1;
  const std::size_t bytes = read_file(path)->size();

  std::vector<double> ours, library;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    // One timed round reads the file into a SyncState and encodes it again; a failed read becomes
    // an empty state, which the size check then catches.
    std::string out = encode_sync_state(read_sync_state(path).value_or(SyncState{}));
    ours.push_back(seconds_since(t0));
    // Requiring the exact size rejects any encoding that drops or adds content.
    if (out.size() != bytes) return std::fprintf(stderr, "the round trip changed the record\n"), 1;

    t0 = std::chrono::steady_clock::now();
    // The same bytes go through nlohmann's parse and a 2-space dump; as on our side, reading the
    // file falls inside the timing.
    std::string dumped = nlohmann::json::parse(*read_file(path)).dump(2);
    library.push_back(seconds_since(t0));
    // Checks the parse and dump produced output, so this side of the timing cannot be empty work.
    if (dumped.empty()) return 1;
  }
  std::printf("sync state of %d objects with facts, %.1f MiB\n", kSessions, bytes / 1048576.0);
  std::printf("read_sync_state + encode_sync_state: median %.1f ms, best %.1f ms\n", median(ours) * 1e3,
              *std::min_element(ours.begin(), ours.end()) * 1e3);
  std::printf("nlohmann parse + dump:              median %.1f ms, best %.1f ms\n", median(library) * 1e3,
              *std::min_element(library.begin(), library.end()) * 1e3);
  std::printf("ratio of medians: %.2fx (goal <= 2x)\n", median(ours) / median(library));

  // Half the jobs are current in the mirror, half carry a newer layout.
  std::vector<DownloadJob> jobs;
  // Every mirror file name, passed to the planner as the set of names it checks jobs against.
  std::unordered_set<std::string> names;
  for (const auto& [key, object] : state.objects) {
    DownloadJob job{*SafeId::parse(*object_key_session(key))};
    job.state_key = key;
    // Jobs at odd positions carry the object's own etag as their layout tag and jobs at even
    // positions carry a generation-4 tag, so the jobs alternate between matching the state and
    // differing from it.
    job.layout_tag = jobs.size() % 2 ? object.etag : "g4:1:" + std::string(64, 'd');
    jobs.push_back(std::move(job));
    names.insert(*object.mirror_file);
  }
  std::vector<double> plans;
  std::size_t planned = 0;
  for (int round = 0; round < 50; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    // Every round plans from the same inputs, so the 50 rounds time the same work; planned keeps
    // the download count from the last round.
    TransferPlan plan = plan_transfers({}, jobs, state, names);
    plans.push_back(seconds_since(t0));
    planned = plan.downloads.size();
  }
  std::printf("plan_transfers over %d jobs (%zu to download): median %.2f ms, best %.2f ms (goal < 5 ms)\n",
              kSessions, planned, median(plans) * 1e3, *std::min_element(plans.begin(), plans.end()) * 1e3);
  return 0;
}
