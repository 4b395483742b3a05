// Recording one served map of 10 channels x 100 sessions into a session
// record that already holds 199 such maps (about 13 MB), beside a bare
// write_file_atomic of the bytes the recording leaves, in alternating
// rounds. Goal: the recording at most 3x that write.
//
// usage: bench_served_map [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/served_maps.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::Json;

// Wall time since t0 in seconds, read from the monotonic clock so a change of the system clock
// cannot skew a round.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds one served map of 10 channels with 100 sessions each, so 1,000 session entries; every
// third session (s % 3 == 0) is claude-code and the rest codex, and even-numbered channels report
// new activity.
Json make_map() {
  Json channels = Json::array();
  for (int c = 0; c < 10; ++c) {
    char id[64];
    std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-e07fc1f9%04d", c);
    Json sessions = Json::array();
    for (int s = 0; s < 100; ++s) {
      char sid[64];
      // c * 100 + s numbers the sessions 0 to 999 across all channels, so every sid is distinct;
      // channel 3, session 7 gets 307.
      std::snprintf(sid, sizeof sid, "a3bb189e-8bf9-3888-9912-ace4e6%06d", c * 100 + s);
      sessions.push_back({{"vendor_session_id", sid},
                          {"client", s % 3 ? "codex" : "claude-code"},
                          {"path", std::string("/Users/dev/.korvel/mirror/") + id + "/" + sid + ".jsonl"},
                          {"last_activity_at", "2026-02-01T10:00:00Z"},
                          {"size_bytes", 1000 + s}});
    }
    channels.push_back({{"id", id},
                        {"name", "channel-" + std::to_string(c)},
                        {"new_since_join", {{"has_new_activity", c % 2 == 0}}},
                        {"sessions", std::move(sessions)}});
  }
  return {{"joined_channels", std::move(channels)}};
}

// Takes the vector by value so the sort leaves the caller's samples in order; with an even count
// it picks the upper of the two middle values, so 4 samples give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, even for a zero, negative or non-numeric argument, so median never sees an
  // empty vector.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-maps-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(tmpl.data());
  // KORVEL_HOME must point at scratch before served_maps_path runs, so the record lands inside
  // scratch and remove_all clears it at the end.
  setenv("KORVEL_HOME", scratch.c_str(), 1);
  const auto client = korvel::SafeId::parse("claude-code").value();
  const auto session = korvel::SafeId::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const fs::path record = korvel::served_maps_path(client, session);
  const fs::path bare = scratch / "bare.json";

  const Json map = make_map();
  korvel::ServedMaps before;
  // 199 summaries, each stamped with a distinct time (1.77e9 + i), so recording one more map makes
  // 200.
  for (int i = 0; i < 199; ++i) before.maps.push_back(*korvel::summarize_map(map, "mcp", 1.77e9 + i));
  const std::string base = korvel::encode_served_maps(before);

  std::vector<double> recording, writing;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    // Resets the record to the 199-map bytes at the start of every round, so each recording starts
    // from the same size instead of growing round by round.
    if (!korvel::write_file_atomic(record, base, 0600))
      return std::fprintf(stderr, "cannot write the record\n"), 1;
    auto t0 = std::chrono::steady_clock::now();
    korvel::record_served_map(client, session, "cli", map);
    recording.push_back(seconds_since(t0));
    // The bytes the recording left are what the bare write then writes, so both sides move the
    // same amount of data.
    const std::string after = korvel::read_file(record).value_or("");
    // A recording that silently did nothing would time as fast; checking for exactly 200 maps
    // fails the run instead.
    if (korvel::read_served_maps(record).size() != 200)
      return std::fprintf(stderr, "the map was not recorded\n"), 1;
    bytes = after.size();
    t0 = std::chrono::steady_clock::now();
    if (!korvel::write_file_atomic(bare, after, 0600)) return std::fprintf(stderr, "cannot write\n"), 1;
    writing.push_back(seconds_since(t0));
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  const double rec = median(recording), wr = median(writing);
  std::printf("record of 200 maps, %.1f MB; %d rounds, medians\n", static_cast<double>(bytes) / 1e6, rounds);
  std::printf("record_served_map:  %.1f ms\n", rec * 1e3);
  std::printf("write_file_atomic:  %.1f ms\n", wr * 1e3);
  std::printf("ratio:              %.2fx (goal <= 3x)\n", rec / wr);
  return 0;
}
