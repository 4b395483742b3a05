/*
 * Tests how a transcript file is cut, hashed and planned for upload. segment_bounds splits a byte
 * range into chunks, and pin_segments hashes a range into segments and parts and checks a
 * committed prefix against its digest. plan_pin chooses between extending a committed store layout
 * (Delta), replacing it (Full) and leaving it alone (PinUnchanged), and reread_pinned_part checks
 * one part against its pinned digest. Transcripts are pseudo-random bytes from a fixed seed, and
 * each expected digest comes from a shell pipeline run through OpenSSL's command-line tool, so the
 * hashing is checked against a separate implementation.
 */
#include "store/pinning.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "support/temp_home.hpp"
#include "support/text_files.hpp"
#include "util/digest.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;

// Pseudo-random bytes, different in every MiB.
void write_transcript(const fs::path& path, std::uint64_t size) {
  // A fixed seed gives the same file on every run, and the random block is filled only once.
  std::mt19937_64 rng(42);
  std::string block(MiB, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0, n = 0; done < size; ++n) {
    // The block index overwrites the first 16 bytes of each MiB, as 15 zero-padded digits plus the
    // terminating NUL. Block 3, for example, starts with "000000000000003" followed by a zero
    // byte, so no two MiB are equal.
    std::snprintf(block.data(), 16, "%015llu", static_cast<unsigned long long>(n));
    // Only the last block can be short: 3 MiB + 10 bytes is written as three full blocks and then
    // 10 bytes.
    std::uint64_t len = std::min<std::uint64_t>(MiB, size - done);
    out.write(block.data(), static_cast<std::streamsize>(len));
    done += len;
  }
}

// What OpenSSL's command-line tool says of [offset, offset + len).
std::string openssl_digest(const fs::path& path, std::uint64_t offset, std::uint64_t len, const char* algo) {
  // tail -c +N counts from 1, hence offset + 1, and head then keeps len bytes. With -r, openssl
  // prints the hex digest first, followed by a space, and that leading digest is all that is
  // returned.
  std::string cmd = "tail -c +" + std::to_string(offset + 1) + " '" + path.string() + "' | head -c " +
                    std::to_string(len) + " | openssl dgst -" + algo + " -r";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result never equals a real digest, so a failed pipeline shows up as a mismatch.
  if (!p) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

// The returned layout belongs to session "s" at generation 3. total_sha256 is the real digest of
// the file's first size bytes, so its prefix check passes unless a test overwrites it;
// layout_sha256 and committed_us are fixed filler.
StoreLayout layout_of(const fs::path& path, std::uint64_t size, std::vector<SegmentRef> segments,
                      double first_committed = 0) {
  StoreLayout r;
  r.session_id = "s";
  r.generation = 3;
  r.segments = std::move(segments);
  r.total_size = size;
  r.total_sha256 = openssl_digest(path, 0, size, "sha256");
  r.layout_sha256 = std::string(64, 'l');
  r.first_committed_unix = first_committed;
  r.committed_us = 9;
  return r;
}

// Returns a default Obligation when planning fails or gives another alternative, so later
// expectations fail instead of crashing.
Obligation planned(const PlanInputs& in) {
  auto plan = plan_pin(in);
  EXPECT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan && std::holds_alternative<Obligation>(*plan));
  return plan && std::holds_alternative<Obligation>(*plan) ? std::get<Obligation>(*plan) : Obligation{};
}

TEST(Pinning, Boundaries) {
  using B = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The third argument is the chunk length: [1, 10) in chunks of 4 is [1,5), [5,9) and the short
  // tail [9,10). An empty or reversed range gives no chunks.
  EXPECT_EQ(segment_bounds(5, 5, 4), B{});
  EXPECT_EQ(segment_bounds(6, 5, 4), B{});
  EXPECT_EQ(segment_bounds(1, 10, 4), (B{{1, 5}, {5, 9}, {9, 10}}));
  // A chunk length of 0 is treated as 1, giving two one-byte chunks.
  EXPECT_EQ(segment_bounds(0, 2, 0), (B{{0, 1}, {1, 2}}));
  // A range ending at UINT64_MAX is split without overflowing.
  EXPECT_EQ(segment_bounds(UINT64_MAX - 3, UINT64_MAX, 8), (B{{UINT64_MAX - 3, UINT64_MAX}}));

  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  write_transcript(t, 2 * kPartSize + 1);
  // One byte over kPartSize adds a second part numbered 2 at offset kPartSize with length 1. A 64
  // MiB segment length keeps either range as a single segment.
  for (std::uint64_t size : {kPartSize, kPartSize + 1}) {
    auto pin = pin_segments(t, 0, size, 64 * MiB, {});
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->segments.size(), 1u);
    const auto& parts = pin->segments[0].parts;
    ASSERT_EQ(parts.size(), size == kPartSize ? 1u : 2u);
    EXPECT_EQ(parts[0].len, kPartSize);
    if (parts.size() == 2) {
      EXPECT_EQ(parts[1].number, 2u);
      EXPECT_EQ(parts[1].offset, kPartSize);
      EXPECT_EQ(parts[1].len, 1u);
      EXPECT_EQ(parts[1].sha256, openssl_digest(t, kPartSize, 1, "sha256"));
      EXPECT_EQ(parts[1].md5, openssl_digest(t, kPartSize, 1, "md5"));
    }
    EXPECT_EQ(pin->segments[0].sha256, openssl_digest(t, 0, size, "sha256"));
    // total_sha256 covers [0, end), so with start 0 and one segment it equals that segment's
    // digest.
    EXPECT_EQ(pin->total_sha256, pin->segments[0].sha256);
  }
}

// The committed 130 MiB grow to 200 MiB: a delta of one full segment and
// a 6 MiB tail, every digest as OpenSSL computes it.
TEST(Pinning, DeltaOf130To200MiB) {
  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  write_transcript(t, 200 * MiB);
  StoreLayout r = layout_of(t, 130 * MiB, {{"s.g00000003.s00000001", 130 * MiB, std::string(64, 'x')}});
  // The inputs are the path, the session, the committed layout, the policy, the segment length and
  // the current time.
  Obligation o = planned({t, "s", &r, PinPolicy::Normal, 64 * MiB, 1000});

  // Growth past an intact prefix is a Delta from the committed size to the file size. It extends
  // generation 3, keeps the committed segments as its prefix and has no repair_of.
  EXPECT_EQ(o.mode, UploadMode::Delta);
  EXPECT_EQ(o.start, 130 * MiB);
  EXPECT_EQ(o.end, 200 * MiB);
  EXPECT_EQ(o.extends, 3u);
  EXPECT_EQ(o.prefix_segments, r.segments);
  EXPECT_FALSE(o.repair_of);
  EXPECT_EQ(o.state, SegmentState::Pinned);
  EXPECT_EQ(o.pinned_unix, 1000.0);
  EXPECT_EQ(o.total_sha256, openssl_digest(t, 0, 200 * MiB, "sha256"));
  ASSERT_EQ(o.segments.size(), 2u);
  // Segments are cut at 64 MiB from the delta start: 130 to 194 MiB, then the 6 MiB tail up to
  // 200.
  EXPECT_EQ(o.segments[0].start, 130 * MiB);
  EXPECT_EQ(o.segments[0].end, 194 * MiB);
  EXPECT_EQ(o.segments[1].start, 194 * MiB);
  EXPECT_EQ(o.segments[1].end, 200 * MiB);
  ASSERT_EQ(o.segments[0].parts.size(), 8u);
  ASSERT_EQ(o.segments[1].parts.size(), 1u);
  EXPECT_EQ(o.segments[1].parts[0].len, 6 * MiB);
  for (const auto& s : o.segments) {
    // Segments in a new obligation have empty names and no object ETag.
    EXPECT_EQ(s.name, "");
    EXPECT_FALSE(s.object_etag);
    EXPECT_EQ(s.sha256, openssl_digest(t, s.start, s.end - s.start, "sha256"));
    EXPECT_EQ(s.md5, openssl_digest(t, s.start, s.end - s.start, "md5"));
    // Part numbers start again at 1 in each segment.
    std::uint32_t number = 1;
    for (const auto& p : s.parts) {
      EXPECT_EQ(p.number, number++);
      EXPECT_EQ(p.sha256, openssl_digest(t, p.offset, p.len, "sha256"));
      EXPECT_EQ(p.md5, openssl_digest(t, p.offset, p.len, "md5"));
    }
  }
}

// pin_segments with start equal to end pins no segments, yet it still digests [0, end) and
// compares the first length bytes with the expected prefix digest.
TEST(Pinning, PrefixCheck) {
  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  write_transcript(t, 3 * MiB + 10);
  const std::uint64_t end = 3 * MiB + 10;
  struct Case {
    std::uint64_t length;
    bool matches;
  };
  for (const Case& k : std::vector<Case>{
           {0, true}, {5, true}, {MiB, true}, {2 * MiB + 7, true}, {end, true}, {end + 1, false}}) {
    SCOPED_TRACE(k.length);
    // A length past the file's end has no real prefix, so any digest fails; the digest of empty
    // input is used here.
    std::string expected = k.length <= end ? openssl_digest(t, 0, k.length, "sha256") : sha256_hex("");
    auto pin = pin_segments(t, end, end, 64 * MiB, {k.length, expected});
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->prefix_matches, k.matches);
    EXPECT_TRUE(pin->segments.empty());
    EXPECT_EQ(pin->total_sha256, openssl_digest(t, 0, end, "sha256"));
    auto wrong = pin_segments(t, 0, end, 64 * MiB, {k.length, std::string(64, '0')});
    EXPECT_FALSE(wrong->prefix_matches);
    // With no expected digest the prefix is taken as matching.
    EXPECT_TRUE(pin_segments(t, 0, end, 64 * MiB, {k.length, std::nullopt})->prefix_matches);
  }
  put(dir.path() / "empty", "");
  // An empty file pinned over [0, 0) has the digest of empty input.
  auto none = pin_segments(dir.path() / "empty", 0, 0, 64, {0, sha256_hex("")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_sha256, sha256_hex(""));
  EXPECT_TRUE(none->prefix_matches);
}

TEST(Pinning, Plans) {
  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  const std::uint64_t size = 2000;
  put(t, std::string(1000, 'a') + std::string(1000, 'b'));
  // A segment counts as small when it is shorter than a quarter of d, which is 16 bytes.
  const std::uint64_t d = 64;  // small: below 16 bytes
  // 2000 bytes in 64-byte segments: 31 full segments and a 16-byte tail.
  const std::size_t full_segments = 32;
  auto small_segments = [](std::size_t n, std::uint64_t bytes) {
    std::vector<SegmentRef> list;
    for (std::size_t i = 0; i < n; ++i)
      list.push_back({segment_name("s", 3, i + 1), bytes, std::string(64, 'x')});
    return list;
  };
  // Seven days in seconds.
  const double week = 604'800;

  struct Case {
    std::string what;
    std::size_t count;
    std::uint64_t size;
    double age;
    PinPolicy policy;
    bool compacts;
  };
  // Compaction needs all of these: more than 64 small segments, a first commit at least a week old
  // and the Normal policy. The cases each miss one condition by one step.
  for (const Case& k :
       std::vector<Case>{{"65 small, a week old", 65, 1, week, PinPolicy::Normal, true},
                         {"64 small", 64, 1, week, PinPolicy::Normal, false},
                         {"a second short of a week", 65, 1, week - 1, PinPolicy::Normal, false},
                         {"no compaction", 65, 1, week, PinPolicy::NoCompaction, false},
                         {"quarter-size is not small", 65, 16, week, PinPolicy::Normal, false}}) {
    SCOPED_TRACE(k.what);
    // For example, 65 one-byte segments commit the first 65 bytes, and layout_of digests exactly
    // those bytes, so the prefix matches.
    const std::uint64_t committed = k.count * k.size;
    StoreLayout r = layout_of(t, committed, small_segments(k.count, k.size), 1000);
    // The time is the first commit time (1000) plus the case's age.
    Obligation o = planned({t, "s", &r, k.policy, d, 1000 + k.age});
    EXPECT_EQ(o.end, size);
    if (k.compacts) {
      EXPECT_EQ(o.mode, UploadMode::Full);
      EXPECT_EQ(o.start, 0u);
      EXPECT_FALSE(o.extends);
      EXPECT_TRUE(o.prefix_segments.empty());
      // A compacting Full upload records the replaced layout's digest.
      EXPECT_EQ(o.repair_of, r.layout_sha256);
      EXPECT_EQ(o.segments.size(), full_segments);
    } else {
      EXPECT_EQ(o.mode, UploadMode::Delta);
      EXPECT_EQ(o.start, committed);
      EXPECT_EQ(o.prefix_segments.size(), k.count);
    }
  }
  // Compaction whose prefix no longer matches: full, without repair_of.
  StoreLayout changed = layout_of(t, 65, small_segments(65, 1), 0);
  changed.total_sha256 = std::string(64, '0');
  Obligation repaired = planned({t, "s", &changed, PinPolicy::Normal, d, week});
  EXPECT_EQ(repaired.mode, UploadMode::Full);
  EXPECT_FALSE(repaired.repair_of);

  // A layout that covers the whole file with a matching digest needs no upload.
  StoreLayout same = layout_of(t, size, small_segments(1, size));
  auto unchanged = plan_pin({t, "s", &same, PinPolicy::Normal, d, 0});
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(std::holds_alternative<PinUnchanged>(*unchanged));

  // Checks that a plan is a Full upload from byte 0 with no extends or repair_of, cut into 32
  // segments.
  auto full = [&](const std::string& what, const StoreLayout* r, PinPolicy policy) {
    SCOPED_TRACE(what);
    Obligation o = planned({t, "s", r, policy, d, 0});
    EXPECT_EQ(o.mode, UploadMode::Full);
    EXPECT_EQ(o.start, 0u);
    EXPECT_FALSE(o.extends || o.repair_of);
    EXPECT_EQ(o.segments.size(), full_segments);
    EXPECT_EQ(o.total_sha256, openssl_digest(t, 0, size, "sha256"));
  };
  full("no layout", nullptr, PinPolicy::Normal);
  // The Fresh policy forces a full upload even of the unchanged layout.
  full("fresh", &same, PinPolicy::Fresh);
  StoreLayout edited = same;
  edited.total_sha256 = std::string(64, '0');
  full("same size, other bytes", &edited, PinPolicy::Normal);
  // The layout claims one byte more than the file holds.
  StoreLayout longer = layout_of(t, size, small_segments(1, size + 1));
  longer.total_size = size + 1;
  full("transcript shorter than the layout", &longer, PinPolicy::Normal);
  StoreLayout grown = layout_of(t, 50, small_segments(1, 50));
  grown.total_sha256 = std::string(64, '0');
  full("grown, prefix changed", &grown, PinPolicy::Normal);
  StoreLayout no_generation = layout_of(t, 50, small_segments(1, 50));
  no_generation.generation = 0;
  full("generation 0", &no_generation, PinPolicy::Normal);
  StoreLayout no_segments = layout_of(t, 50, {});
  full("no segments", &no_segments, PinPolicy::Normal);
  StoreLayout no_digest = layout_of(t, size, small_segments(1, size));
  no_digest.total_sha256.clear();
  // An empty snapshot digest cannot confirm the prefix, so the plan is Full.
  full("no snapshot digest", &no_digest, PinPolicy::Normal);
}

TEST(Pinning, Failures) {
  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  put(t, "0123456789");
  // A pinned end past the file's end is a local_io integrity_size failure, and its text gives both
  // sizes.
  auto shorter = pin_segments(t, 0, 12, 4, {});
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().fault.cls, "local_io");
  EXPECT_EQ(shorter.error().fault.code, "integrity_size");
  EXPECT_EQ(shorter.error().text(), t.string() + " is shorter than its pinned end (10 of 12 bytes)");

  // The same on the threaded path of a large range.
  const fs::path big = dir.path() / "big.jsonl";
  write_transcript(big, 10 * MiB);
  // Pinning 20 MiB of a 10 MiB file in 4 MiB segments must report the same code.
  auto cut = pin_segments(big, 0, 20 * MiB, 4 * MiB, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().fault.code, "integrity_size");

  // A missing file fails both planning and pinning.
  auto missing = plan_pin({dir.path() / "none", "s", nullptr, PinPolicy::Normal, 4, 0});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(pin_segments(dir.path() / "none", 0, 1, 4, {}));

  // The file exists, yet planning refuses this name holding byte 0xff with a Transfer error whose
  // text includes the directory.
  const fs::path odd = dir.path() / "t\xff.jsonl";
  put(odd, "x");
  auto refused = plan_pin({odd, "s", nullptr, PinPolicy::Normal, 4, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Transfer);
  EXPECT_EQ(refused.error().fault.cls, "local_io");
  EXPECT_NE(refused.error().text().find(dir.path().string()), std::string::npos);
}

TEST(Pinning, RereadPinnedPart) {
  TempDir dir(false);
  const fs::path t = dir.path() / "t.jsonl";
  write_transcript(t, kPartSize + 100);
  // A file of kPartSize + 100 bytes pins as one full part and a 100-byte second part.
  auto pin = pin_segments(t, 0, kPartSize + 100, 64 * MiB, {});
  ASSERT_TRUE(pin);
  const PinnedPart second = pin->segments[0].parts[1];
  // The outer result reports I/O failure, and the inner value holds the bytes only when they still
  // match the pinned length and digest.
  auto bytes = reread_pinned_part(t, second);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ((*bytes)->size(), 100u);
  EXPECT_EQ(sha256_hex(**bytes), second.sha256);

  {
    // Offset kPartSize + 50 lies 50 bytes into the second part, so the stored digest no longer
    // matches.
    std::fstream f(t, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kPartSize + 50));
    f.put('!');
  }
  auto edited = reread_pinned_part(t, second);
  ASSERT_TRUE(edited);
  EXPECT_FALSE(*edited);
  // After truncation only 40 of the part's 100 bytes remain.
  fs::resize_file(t, kPartSize + 40);
  auto truncated = reread_pinned_part(t, second);
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(*truncated);
  // A missing file is an outer failure, unlike a mismatch.
  EXPECT_FALSE(reread_pinned_part(dir.path() / "gone", second));
  PinnedPart huge = second;
  // An impossible length reads as a mismatch, not as an error.
  huge.len = UINT64_MAX / 2;
  auto refused = reread_pinned_part(t, huge);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

}  // namespace
}  // namespace korvel
