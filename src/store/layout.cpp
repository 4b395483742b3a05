/*
 * Builds and checks segment names and object keys, reads layout records from server replies, and
 * reads and writes the strict local form of segment lists. The reply readers fetch fields with
 * json getters and reject a layout only when its segments are missing, are not an array, or
 * contain a malformed entry. Local records go through StrictFields. A name must have
 * segment_name's shape before it is used as a "sessions/" key.
 */
#include "store/layout.hpp"

#include <cstdio>

#include "foundation/names.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

namespace {

// Pads to at least 8 digits, and larger numbers print in full: 42 gives "00000042" and 123456789
// gives "123456789". The 32-byte buffer holds any 20-digit uint64_t.
std::string padded(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(n));
  return buf;
}

// The empty string is rejected, so a marker with nothing after it never splits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "{head}{marker}{digits}" at the last marker; the digit part must
// have at least 8 digits.
bool split_number(std::string_view& name, std::string_view marker) {
  // rfind takes the last marker, so a head that also contains the marker stays whole.
  // "abc.g00000001" split at ".g" leaves name as "abc". Nine or more digits are also accepted.
  auto at = name.rfind(marker);
  if (at == std::string_view::npos) return false;
  auto digits = name.substr(at + marker.size());
  if (digits.size() < 8 || !all_digits(digits)) return false;
  name = name.substr(0, at);
  return true;
}

CommandError refused(std::string_view text) { return CommandError::api(std::string(text)); }

}  // namespace

// segment_name("abc", 3, 12) gives "abc.g00000003.s00000012".
std::string segment_name(std::string_view session_id, std::uint64_t generation, std::uint64_t sequence) {
  return std::string(session_id) + ".g" + padded(generation) + ".s" + padded(sequence);
}

std::string segment_object_key(std::string_view name) { return "sessions/" + std::string(name); }

bool is_segment_name(std::string_view name) {
  // The ".s" part is stripped first, then ".g", and what remains must pass is_safe_id.
  // "abc.g00000003.s00000012" reduces to "abc". In "abc.s00000012.g00000003", the digits after the
  // last ".s" include ".g", so the name is rejected.
  return split_number(name, ".s") && split_number(name, ".g") && is_safe_id(name);
}

// The numbers are not padded here, unlike in segment names. layout_tag(2, 1700, "ab") gives
// "g2:1700:ab".
std::string layout_tag(std::uint64_t generation, std::uint64_t committed_us, std::string_view layout_sha256) {
  return "g" + std::to_string(generation) + ":" + std::to_string(committed_us) + ":" +
         std::string(layout_sha256);
}

Result<SegmentRef> parse_segment(const Json& element) {
  SegmentRef segment;
  segment.name = json::get_string(element, "name");
  segment.sha256 = json::get_string(element, "sha256");
  // The name and sha256 are checked before size is read. Only the length of sha256 is tested (64
  // characters), not its characters.
  if (segment.name.empty() || segment.sha256.size() != 64 || !is_segment_name(segment.name))
    return std::unexpected(refused(kMalformedSegment));
  segment.size = json::get_count(element, "size");
  return segment;
}

Result<std::vector<SegmentRef>> parse_layout_segments(const Json& array) {
  // A segments value that is not an array gets the same error text as a missing one.
  if (!array.is_array()) return std::unexpected(refused(kLayoutWithoutSegments));
  return json::read_each<SegmentRef>(&array, parse_segment);
}

Result<std::vector<SegmentRef>> reply_segments(const Json& object) {
  const Json* segments = json::find(object, "segments");
  if (!segments) return std::unexpected(refused(kLayoutWithoutSegments));
  return parse_layout_segments(*segments);
}

// session_id comes from the argument, not the reply. Only a segments failure rejects the reply;
// every other field is read without a check.
Result<StoreLayout> read_store_layout(const Json& object, std::string_view session_id) {
  StoreLayout layout;
  layout.generation = json::get_count(object, "generation");
  auto segments = reply_segments(object);
  if (!segments) return std::unexpected(segments.error());
  layout.segments = std::move(*segments);
  layout.total_size = json::get_count(object, "total_size");
  layout.total_sha256 = json::get_string(object, "total_sha256");
  layout.layout_sha256 = json::get_string(object, "layout_sha256");
  layout.first_committed_unix = json::get_number(object, "first_committed_unix");
  layout.committed_us = json::get_count(object, "committed_us");
  layout.session_id = std::string(session_id);
  return layout;
}

// Segments are read first, so a bad segments array fails before any other field is touched.
Result<RetainedLayout> read_retained_layout(const Json& element) {
  RetainedLayout layout;
  auto segments = reply_segments(element);
  if (!segments) return std::unexpected(segments.error());
  layout.generation = json::get_count(element, "generation");
  layout.segments = std::move(*segments);
  layout.total_size = json::get_count(element, "total_size");
  layout.total_sha256 = json::get_string(element, "total_sha256");
  layout.superseded_unix = json::get_number(element, "superseded_unix");
  return layout;
}

Result<std::vector<RetainedLayout>> parse_store_layout(const Json& array) {
  return json::read_each<RetainedLayout>(array.is_array() ? &array : nullptr, read_retained_layout);
}

std::expected<SegmentRef, std::string> parse_segment_ref(const Json& value) {
  StrictFields f(value, "SegmentRef", 3, 3);
  return f.result(SegmentRef{f.text("name"), f.integer<std::uint64_t>("size"), f.text("sha256")});
}

std::expected<std::vector<SegmentRef>, std::string> parse_segment_refs(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected a sequence");
  return json::read_each<SegmentRef>(&value, parse_segment_ref);
}

OrderedJson segment_ref_value(const SegmentRef& segment) {
  OrderedJson v = OrderedJson::object();
  v["name"] = segment.name;
  v["size"] = segment.size;
  v["sha256"] = segment.sha256;
  return v;
}

OrderedJson segment_refs_value(const std::vector<SegmentRef>& segments) {
  OrderedJson v = OrderedJson::array();
  for (const auto& segment : segments) v.push_back(segment_ref_value(segment));
  return v;
}

// Both keys may be missing. A record with neither gives generation 0 and no segments, which
// empty() reports as true.
std::expected<CommittedLayout, std::string> parse_committed_layout(const Json& value) {
  StrictFields f(value, "CommittedLayout", 0, 2);
  CommittedLayout layout;
  layout.generation = f.integer_or<std::uint64_t>("generation", 0);
  if (const Json* segments = f.member("segments")) layout.segments = f.take(parse_segment_refs(*segments));
  return f.result(std::move(layout));
}

}  // namespace korvel
