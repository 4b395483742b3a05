// Segment objects in the workspace store and the layouts that list them:
// names and keys, the records as replies carry them (StoreLayout,
// RetainedLayout) and as the program keeps them (CommittedLayout), and the
// layout tag.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

struct SegmentRef {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const SegmentRef&) const = default;
};

struct CommittedLayout {
  std::uint64_t generation = 0;
  std::vector<SegmentRef> segments;

  bool empty() const { return generation == 0 && segments.empty(); }
  bool operator==(const CommittedLayout&) const = default;
};

struct StoreLayout {
  std::string session_id;  // the id asked about; only a channel view takes its row's
  std::uint64_t generation = 0;
  std::vector<SegmentRef> segments;
  std::uint64_t total_size = 0;
  std::string total_sha256;
  std::string layout_sha256;
  double first_committed_unix = 0;
  std::uint64_t committed_us = 0;

  bool operator==(const StoreLayout&) const = default;
};

struct RetainedLayout {
  std::uint64_t generation = 0;
  std::vector<SegmentRef> segments;
  std::uint64_t total_size = 0;
  std::string total_sha256;
  double superseded_unix = 0;

  bool operator==(const RetainedLayout&) const = default;
};

inline constexpr std::string_view kMalformedSegment = "a malformed layout segment";
inline constexpr std::string_view kLayoutWithoutSegments = "a layout without segments";

// "{session}.g{generation:08}.s{sequence:08}".
std::string segment_name(std::string_view session_id, std::uint64_t generation, std::uint64_t sequence);
// "sessions/" + name.
std::string segment_object_key(std::string_view name);
// True when the name has the shape segment_name builds and its session
// part passes is_safe_id. Server names are checked before they become keys.
bool is_segment_name(std::string_view name);
// "g{generation}:{committed_us}:{layout_sha256}".
std::string layout_tag(std::uint64_t generation, std::uint64_t committed_us, std::string_view layout_sha256);

// Reply readers. Failures are Api errors with the texts above.
Result<SegmentRef> parse_segment(const Json& element);
Result<std::vector<SegmentRef>> parse_layout_segments(const Json& array);
// The "segments" array of a reply object.
Result<std::vector<SegmentRef>> reply_segments(const Json& object);
Result<StoreLayout> read_store_layout(const Json& object, std::string_view session_id);
Result<RetainedLayout> read_retained_layout(const Json& element);
// A channel view row's "retained" array.
Result<std::vector<RetainedLayout>> parse_store_layout(const Json& array);

// Strict local records. The error is the reader's description.
[[nodiscard]] std::expected<SegmentRef, std::string> parse_segment_ref(const Json& value);
[[nodiscard]] std::expected<std::vector<SegmentRef>, std::string> parse_segment_refs(const Json& value);
OrderedJson segment_ref_value(const SegmentRef& segment);
OrderedJson segment_refs_value(const std::vector<SegmentRef>& segments);
[[nodiscard]] std::expected<CommittedLayout, std::string> parse_committed_layout(const Json& value);

}  // namespace korvel
