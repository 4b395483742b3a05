// Segment pinning: which transcript bytes an upload sends, cut into
// segments and 8 MiB parts with SHA-256 and MD5 digests, the plan that
// decides between nothing, a delta, a full pin and a compaction, and the
// re-read of a pinned part just before it is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.hpp"
#include "store/layout.hpp"
#include "store/obligation.hpp"

namespace korvel {

inline constexpr std::uint64_t kPartSize = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kPinReadChunk = 1024 * 1024;
inline constexpr std::uint64_t kPublishSegmentSize = 64ull * 1024 * 1024;
inline constexpr std::size_t kCompactionCount = 65;
inline constexpr double kCompactionAgeSecs = 604'800;

struct PinnedSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string sha256;
  std::string md5;
  std::vector<PinnedPart> parts;

  bool operator==(const PinnedSegment&) const = default;
};

struct PinResult {
  std::string total_sha256;  // of [0, end)
  std::vector<PinnedSegment> segments;
  bool prefix_matches = true;
};

struct PrefixCheck {
  std::uint64_t length = 0;
  std::optional<std::string> sha256;  // without it, no check
};

enum class PinPolicy { Normal = 0, NoCompaction = 1, Fresh = 2 };

// The segment boundaries of [start, end) for a segment size (0 counts as 1).
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_bounds(std::uint64_t start, std::uint64_t end,
                                                                    std::uint64_t segment_size);

// One read of [0, end): the total SHA-256, every segment and part of
// [start, end) with SHA-256 and MD5, and the prefix check. A file that ends
// early is a permanent local_io/integrity_size fault.
Result<PinResult> pin_segments(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end,
                               std::uint64_t segment_size, const PrefixCheck& prefix);

struct PlannedPin {
  std::string session_id;
  std::string source;
  std::uint64_t end = 0;
  double pinned_unix = 0;
  UploadMode mode = UploadMode::Full;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> extends;
  std::vector<SegmentRef> prefix_segments;
  std::optional<std::string> repair_of;
};

// A fresh record of a pin; nothing is written.
Obligation new_obligation(const PlannedPin& planned, const PinResult& pin);

// Planning's answer: the transcript equals the committed layout, or a new
// obligation to save.
struct PinUnchanged {};
using PinPlan = std::variant<PinUnchanged, Obligation>;

struct PlanInputs {
  std::filesystem::path transcript;
  std::string session_id;
  const StoreLayout* layout = nullptr;  // the session's current layout, if known
  PinPolicy policy = PinPolicy::Normal;
  std::uint64_t segment_size = kPublishSegmentSize;
  double now = 0;
};

// Reads the transcript's length (following links) and plans: unchanged,
// delta, compaction or full. A path that is not valid UTF-8 is refused
// with a local_io fault before anything is read.
Result<PinPlan> plan_pin(const PlanInputs& inputs);

// Exactly part.len bytes at part.offset when their SHA-256 still equals the
// pin's; nullopt ("changed") when they differ or the file ends early.
Result<std::optional<std::string>> reread_pinned_part(const std::filesystem::path& path,
                                                      const PinnedPart& part);
// The same into buffer, whose capacity is kept: false ("changed") when the
// bytes differ or the file ends early.
Result<bool> reread_pinned_part_into(const std::filesystem::path& path, const PinnedPart& part,
                                     std::string& buffer);

}  // namespace korvel
