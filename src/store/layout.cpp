#include "store/layout.hpp"

#include <cstdio>

#include "foundation/names.hpp"
#include "store/record_fields.hpp"

namespace korvel {

namespace {

std::string padded(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(n));
  return buf;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "{head}{marker}{digits}" at the last marker; the digit part must
// have at least 8 digits.
bool split_number(std::string_view& name, std::string_view marker) {
  auto at = name.rfind(marker);
  if (at == std::string_view::npos) return false;
  auto digits = name.substr(at + marker.size());
  if (digits.size() < 8 || !all_digits(digits)) return false;
  name = name.substr(0, at);
  return true;
}

CommandError refused(std::string_view text) { return CommandError::api(std::string(text)); }

}  // namespace

std::string segment_name(std::string_view session_id, std::uint64_t generation, std::uint64_t sequence) {
  return std::string(session_id) + ".g" + padded(generation) + ".s" + padded(sequence);
}

std::string segment_object_key(std::string_view name) { return "sessions/" + std::string(name); }

bool is_segment_name(std::string_view name) {
  return split_number(name, ".s") && split_number(name, ".g") && is_safe_id(name);
}

std::string layout_tag(std::uint64_t generation, std::uint64_t committed_us, std::string_view layout_sha256) {
  return "g" + std::to_string(generation) + ":" + std::to_string(committed_us) + ":" +
         std::string(layout_sha256);
}

Result<SegmentRef> parse_segment(const Json& element) {
  SegmentRef segment;
  segment.name = fields::text(element, "name");
  segment.sha256 = fields::text(element, "sha256");
  if (segment.name.empty() || segment.sha256.size() != 64 || !is_segment_name(segment.name))
    return std::unexpected(refused(kMalformedSegment));
  segment.size = fields::u64(element, "size");
  return segment;
}

Result<std::vector<SegmentRef>> parse_layout_segments(const Json& array) {
  if (!array.is_array()) return std::unexpected(refused(kLayoutWithoutSegments));
  return fields::parse_list<SegmentRef>(&array, parse_segment);
}

Result<std::vector<SegmentRef>> reply_segments(const Json& object) {
  const Json* segments = json::find(object, "segments");
  if (!segments) return std::unexpected(refused(kLayoutWithoutSegments));
  return parse_layout_segments(*segments);
}

Result<StoreLayout> read_store_layout(const Json& object, std::string_view session_id) {
  StoreLayout layout;
  layout.generation = fields::u64(object, "generation");
  auto segments = reply_segments(object);
  if (!segments) return std::unexpected(segments.error());
  layout.segments = std::move(*segments);
  layout.total_size = fields::u64(object, "total_size");
  layout.total_sha256 = fields::text(object, "total_sha256");
  layout.layout_sha256 = fields::text(object, "layout_sha256");
  layout.first_committed_unix = fields::f64(object, "first_committed_unix");
  layout.committed_us = fields::u64(object, "committed_us");
  layout.session_id = std::string(session_id);
  return layout;
}

Result<RetainedLayout> read_retained_layout(const Json& element) {
  RetainedLayout layout;
  auto segments = reply_segments(element);
  if (!segments) return std::unexpected(segments.error());
  layout.generation = fields::u64(element, "generation");
  layout.segments = std::move(*segments);
  layout.total_size = fields::u64(element, "total_size");
  layout.total_sha256 = fields::text(element, "total_sha256");
  layout.superseded_unix = fields::f64(element, "superseded_unix");
  return layout;
}

Result<std::vector<RetainedLayout>> parse_store_layout(const Json& array) {
  return fields::parse_list<RetainedLayout>(array.is_array() ? &array : nullptr, read_retained_layout);
}

std::expected<SegmentRef, std::string> parse_segment_ref(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 3");
    Json object = {{"name", value[0]}, {"size", value[1]}, {"sha256", value[2]}};
    return parse_segment_ref(object);
  }
  SegmentRef segment;
  FIELD_CHECK(fields::need_object(value, "SegmentRef"));
  FIELD_TAKE(segment.name, fields::req_text(value, "name"));
  FIELD_TAKE(segment.size, fields::req_u64(value, "size"));
  FIELD_TAKE(segment.sha256, fields::req_text(value, "sha256"));
  return segment;
}

std::expected<std::vector<SegmentRef>, std::string> parse_segment_refs(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected a sequence");
  return fields::parse_list<SegmentRef>(&value, parse_segment_ref);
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

std::expected<CommittedLayout, std::string> parse_committed_layout(const Json& value) {
  if (value.is_array()) {
    if (value.size() > 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2");
    Json object = Json::object();
    if (value.size() > 0) object["generation"] = value[0];
    if (value.size() > 1) object["segments"] = value[1];
    return parse_committed_layout(object);
  }
  CommittedLayout layout;
  FIELD_CHECK(fields::need_object(value, "CommittedLayout"));
  FIELD_TAKE(layout.generation, fields::opt_u64(value, "generation", 0));
  if (const Json* segments = json::find(value, "segments"))
    FIELD_TAKE(layout.segments, parse_segment_refs(*segments));
  return layout;
}

OrderedJson layout_value(const CommittedLayout& layout) {
  OrderedJson v = OrderedJson::object();
  v["generation"] = layout.generation;
  v["segments"] = segment_refs_value(layout.segments);
  return v;
}

}  // namespace korvel
