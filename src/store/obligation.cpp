#include "store/obligation.hpp"

#include <unistd.h>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "store/record_fields.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {

constexpr std::string_view kStateWords[] = {"pinned", "uploading", "uploaded", "completed"};
constexpr std::string_view kModeWords[] = {"full", "delta"};

using Error = std::string;

std::expected<SegmentState, Error> state_field(const Json& object, std::string_view key) {
  auto word = fields::req_text(object, key);
  if (!word) return std::unexpected(word.error());
  if (auto s = parse_segment_state(*word)) return *s;
  return std::unexpected("unknown variant `" + *word + "`");
}

std::expected<PinnedPart, Error> parse_pinned_part(const Json& v) {
  PinnedPart p;
  FIELD_CHECK(fields::need_object(v, "PinnedPart"));
  FIELD_TAKE(p.number, fields::req_u32(v, "number"));
  FIELD_TAKE(p.offset, fields::req_u64(v, "offset"));
  FIELD_TAKE(p.len, fields::req_u64(v, "len"));
  FIELD_TAKE(p.sha256, fields::req_text(v, "sha256"));
  FIELD_TAKE(p.md5, fields::req_text(v, "md5"));
  return p;
}

std::expected<AcceptedPart, Error> parse_accepted_part(const Json& v) {
  AcceptedPart p;
  FIELD_CHECK(fields::need_object(v, "AcceptedPart"));
  FIELD_TAKE(p.number, fields::req_u32(v, "number"));
  FIELD_TAKE(p.etag, fields::req_text(v, "etag"));
  FIELD_TAKE(p.size, fields::req_u64(v, "size"));
  FIELD_TAKE(p.sha256, fields::req_text(v, "sha256"));
  return p;
}

std::expected<std::optional<MultipartRecord>, Error> parse_multipart(const Json& segment) {
  const Json* v = json::find(segment, "multipart");
  if (!v || v->is_null()) return std::optional<MultipartRecord>();
  MultipartRecord m;
  FIELD_CHECK(fields::need_object(*v, "MultipartRecord"));
  FIELD_TAKE(m.upload_id, fields::req_text(*v, "upload_id"));
  FIELD_TAKE(m.created_unix, fields::req_f64(*v, "created_unix"));
  const Json* accepted = nullptr;
  FIELD_TAKE(accepted, fields::opt_array(*v, "accepted"));
  FIELD_TAKE(m.accepted, fields::parse_list<AcceptedPart>(accepted, parse_accepted_part));
  return std::optional<MultipartRecord>(std::move(m));
}

std::expected<SegmentUpload, Error> parse_segment_upload(const Json& v) {
  SegmentUpload s;
  FIELD_CHECK(fields::need_object(v, "SegmentUpload"));
  FIELD_TAKE(s.name, fields::opt_text(v, "name", ""));
  FIELD_TAKE(s.start, fields::req_u64(v, "start"));
  FIELD_TAKE(s.end, fields::req_u64(v, "end"));
  FIELD_TAKE(s.sha256, fields::req_text(v, "sha256"));
  FIELD_TAKE(s.md5, fields::req_text(v, "md5"));
  const Json* parts = nullptr;
  FIELD_TAKE(parts, fields::req_array(v, "parts"));
  FIELD_TAKE(s.parts, fields::parse_list<PinnedPart>(parts, parse_pinned_part));
  FIELD_TAKE(s.multipart, parse_multipart(v));
  FIELD_TAKE(s.object_etag, fields::nullable_text(v, "object_etag"));
  FIELD_TAKE(s.state, state_field(v, "state"));
  return s;
}

OrderedJson part_value(const PinnedPart& p) {
  OrderedJson v = OrderedJson::object();
  v["number"] = p.number;
  v["offset"] = p.offset;
  v["len"] = p.len;
  v["sha256"] = p.sha256;
  v["md5"] = p.md5;
  return v;
}

OrderedJson multipart_value(const MultipartRecord& m) {
  OrderedJson accepted = OrderedJson::array();
  for (const auto& a : m.accepted) {
    OrderedJson v = OrderedJson::object();
    v["number"] = a.number;
    v["etag"] = a.etag;
    v["size"] = a.size;
    v["sha256"] = a.sha256;
    accepted.push_back(std::move(v));
  }
  OrderedJson v = OrderedJson::object();
  v["upload_id"] = m.upload_id;
  v["created_unix"] = m.created_unix;
  v["accepted"] = std::move(accepted);
  return v;
}

OrderedJson segment_upload_value(const SegmentUpload& s) {
  OrderedJson parts = OrderedJson::array();
  for (const auto& p : s.parts) parts.push_back(part_value(p));
  OrderedJson v = OrderedJson::object();
  v["name"] = s.name;
  v["start"] = s.start;
  v["end"] = s.end;
  v["sha256"] = s.sha256;
  v["md5"] = s.md5;
  v["parts"] = std::move(parts);
  if (s.multipart) v["multipart"] = multipart_value(*s.multipart);
  v["object_etag"] = s.object_etag ? OrderedJson(*s.object_etag) : OrderedJson(nullptr);
  v["state"] = segment_state_word(s.state);
  return v;
}

}  // namespace

bool operator==(const FaultRecord& a, const FaultRecord& b) {
  return a.cls == b.cls && a.code == b.code && a.message == b.message && a.at_unix == b.at_unix;
}

std::string_view segment_state_word(SegmentState state) { return kStateWords[static_cast<int>(state)]; }

std::optional<SegmentState> parse_segment_state(std::string_view word) {
  for (int i = 0; i < 4; ++i)
    if (kStateWords[i] == word) return static_cast<SegmentState>(i);
  return std::nullopt;
}

std::string_view upload_mode_word(UploadMode mode) { return kModeWords[static_cast<int>(mode)]; }

std::optional<UploadMode> parse_upload_mode(std::string_view word) {
  for (int i = 0; i < 2; ++i)
    if (kModeWords[i] == word) return static_cast<UploadMode>(i);
  return std::nullopt;
}

std::expected<FaultRecord, std::string> parse_fault_record(const Json& v) {
  FaultRecord f;
  FIELD_CHECK(fields::need_object(v, "FaultRecord"));
  FIELD_TAKE(f.cls, fields::req_text(v, "class"));
  FIELD_TAKE(f.code, fields::nullable_text(v, "code"));
  FIELD_TAKE(f.at_unix, fields::req_u64(v, "at_unix"));
  FIELD_TAKE(f.message, fields::req_text(v, "message"));
  return f;
}

std::expected<std::optional<FaultRecord>, std::string> parse_last_fault(const Json& object) {
  const Json* v = json::find(object, "last_fault");
  if (!v || v->is_null()) return std::optional<FaultRecord>();
  auto fault = parse_fault_record(*v);
  if (!fault) return std::unexpected(fault.error());
  return std::optional<FaultRecord>(std::move(*fault));
}

OrderedJson fault_record_value(const FaultRecord& fault) {
  OrderedJson v = OrderedJson::object();
  v["class"] = fault.cls;
  if (fault.code) v["code"] = *fault.code;
  v["at_unix"] = fault.at_unix;
  v["message"] = fault.message;
  return v;
}

std::expected<Obligation, std::string> parse_obligation(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  Obligation o;
  FIELD_CHECK(fields::need_object(v, "Obligation"));
  FIELD_TAKE(o.version, fields::req_u32(v, "version"));
  FIELD_TAKE(o.session_id, fields::req_text(v, "session_id"));
  FIELD_TAKE(o.source, fields::req_text(v, "source"));
  std::string mode;
  FIELD_TAKE(mode, fields::req_text(v, "mode"));
  if (auto m = parse_upload_mode(mode))
    o.mode = *m;
  else
    return std::unexpected("unknown variant `" + mode + "`");
  FIELD_TAKE(o.start, fields::req_u64(v, "start"));
  FIELD_TAKE(o.end, fields::req_u64(v, "end"));
  FIELD_TAKE(o.total_sha256, fields::req_text(v, "total_sha256"));
  FIELD_TAKE(o.generation, fields::opt_u64(v, "generation", 0));
  FIELD_TAKE(o.reservation_id, fields::nullable_text(v, "reservation_id"));
  FIELD_TAKE(o.reserved_unix, fields::opt_f64(v, "reserved_unix", 0));
  FIELD_TAKE(o.extends, fields::nullable_u64(v, "extends"));
  if (const Json* prefix = json::find(v, "prefix_segments"))
    FIELD_TAKE(o.prefix_segments, parse_segment_refs(*prefix));
  FIELD_TAKE(o.repair_of, fields::nullable_text(v, "repair_of"));
  const Json* segments = nullptr;
  FIELD_TAKE(segments, fields::req_array(v, "segments"));
  FIELD_TAKE(o.segments, fields::parse_list<SegmentUpload>(segments, parse_segment_upload));
  FIELD_TAKE(o.state, state_field(v, "state"));
  FIELD_TAKE(o.pinned_unix, fields::req_f64(v, "pinned_unix"));
  FIELD_TAKE(o.attempts, fields::opt_u32(v, "attempts", 0));
  FIELD_TAKE(o.last_fault, parse_last_fault(v));
  FIELD_TAKE(o.parked, fields::opt_bool(v, "parked", false));
  FIELD_TAKE(o.next_retry_unix, fields::opt_f64(v, "next_retry_unix", 0));
  return o;
}

Status check_source_path(std::string_view source) {
  if (utf8::valid(source)) return {};
  return std::unexpected(CommandError::transfer(
      Fault{"transcript path is not valid UTF-8: " + utf8::sanitize(source), "local_io", std::nullopt}));
}

Result<std::string> obligation_text(const Obligation& o) {
  if (auto ok = check_source_path(o.source); !ok) return std::unexpected(std::move(ok.error()));
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : o.segments) segments.push_back(segment_upload_value(s));
  OrderedJson v = OrderedJson::object();
  v["version"] = o.version;
  v["session_id"] = o.session_id;
  v["source"] = o.source;
  v["mode"] = upload_mode_word(o.mode);
  v["start"] = o.start;
  v["end"] = o.end;
  v["total_sha256"] = o.total_sha256;
  v["generation"] = o.generation;
  if (o.reservation_id) v["reservation_id"] = *o.reservation_id;
  v["reserved_unix"] = o.reserved_unix;
  if (o.extends) v["extends"] = *o.extends;
  v["prefix_segments"] = segment_refs_value(o.prefix_segments);
  if (o.repair_of) v["repair_of"] = *o.repair_of;
  v["segments"] = std::move(segments);
  v["state"] = segment_state_word(o.state);
  v["pinned_unix"] = o.pinned_unix;
  v["attempts"] = o.attempts;
  if (o.last_fault) v["last_fault"] = fault_record_value(*o.last_fault);
  v["parked"] = o.parked;
  v["next_retry_unix"] = o.next_retry_unix;
  return json::dump_pretty(v);
}

std::optional<Obligation> load_obligation(const std::filesystem::path& staging_dir) {
  auto bytes = read_file(obligation_path(staging_dir));
  if (!bytes) return std::nullopt;
  auto o = parse_obligation(*bytes);
  if (!o || o->version != kObligationVersion) return std::nullopt;
  return std::move(*o);
}

Status save_obligation(const std::filesystem::path& staging_dir, const Obligation& obligation) {
  auto text = obligation_text(obligation);
  if (!text) return std::unexpected(text.error());
  if (auto made = create_dir_all(staging_dir, 0777); !made) return made;
  return write_file_atomic(obligation_path(staging_dir), *text, 0600);
}

void remove_obligation(const std::filesystem::path& staging_dir) {
  ::unlink(obligation_path(staging_dir).c_str());
}

std::vector<SegmentRef> committed_segments(const Obligation& o) {
  std::vector<SegmentRef> out = o.prefix_segments;
  for (const auto& s : o.segments) out.push_back(SegmentRef{s.name, s.end - s.start, s.sha256});
  return out;
}

}  // namespace korvel
