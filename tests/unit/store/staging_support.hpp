// Snapshots made of generated segments, the jobs that name them, and
// small file helpers for the staging tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/checkpoint.hpp"
#include "store/layout.hpp"
#include "store/staging.hpp"
#include "util/digest.hpp"

namespace korvel::testing {

namespace fs = std::filesystem;

// Same size and seed give the same bytes, so a test can rebuild the expected data from the seed
// alone.
inline constexpr std::uint64_t kMiB = 1024 * 1024;
// The store bucket of the test workspace "ws-1".
inline const std::string kBucket = "store-ws-1";

// size bytes that differ with seed.
inline std::string generated_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // For seed 0 the state starts at 1, because a zero state would stay zero through the shift-xor
  // steps below.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the state.
    out[i] = static_cast<char>(x);
  }
  return out;
}

// One committed layout with the bytes of each segment.
struct Snapshot {
  std::string session_id;
  std::uint64_t generation = 0;
  std::vector<SegmentRef> segments;
  // data[i] holds the bytes of segments[i]; both vectors are filled together.
  std::vector<std::string> data;

  // This is the content the staged file must equal after a successful run.
  std::string whole() const {
    std::string out;
    for (const std::string& d : data) out += d;
    return out;
  }

  // The whole-file hash and size come from whole(), while the layout hash depends only on the
  // generation.
  DownloadJob job() const {
    DownloadJob job{.session_id = SafeId::parse(session_id).value()};
    job.state_key = "sessions/" + session_id + ".jsonl";
    std::string all = whole();
    job.total_sha256 = sha256_hex(all);
    job.total_size = all.size();
    job.layout_sha256 = sha256_hex("layout " + std::to_string(generation));
    job.layout_tag = layout_tag(generation, 42, job.layout_sha256);
    job.segments = segments;
    job.generation = generation;
    return job;
  }
};

inline Snapshot make_snapshot(const std::string& session_id, std::uint64_t generation,
                              const std::vector<std::size_t>& sizes, std::uint32_t seed = 1) {
  Snapshot snap{session_id, generation, {}, {}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each segment is seeded with seed * 100 + i. With seed 1, segments 0 and 1 use 100 and 101,
    // so segments of equal size still get different seeds.
    std::string bytes = generated_bytes(sizes[i], seed * 100 + static_cast<std::uint32_t>(i));
    snap.segments.push_back({segment_name(session_id, generation, i), bytes.size(), sha256_hex(bytes)});
    snap.data.push_back(std::move(bytes));
  }
  return snap;
}

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_all(const fs::path& path, const std::string& bytes) {
  // trunc drops any old content, so a shorter write leaves no stale tail.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Only the worker count differs from the StageOptions defaults.
inline StageOptions quick_options(unsigned workers = 4) {
  StageOptions options;
  options.workers = workers;
  return options;
}

}  // namespace korvel::testing
