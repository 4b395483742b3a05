/*
 * Reads and writes a session's upload obligation: the source transcript, the byte range and mode
 * of the upload, each segment's pinned parts and multipart progress, and the record's state.
 * Parsing goes through StrictFields. The closed sets of state and mode words are mapped to enum
 * values by position in fixed tables. Encoding writes keys in the order they are parsed, with
 * retry state last. read_obligation treats an unreadable record, or one of another version, as
 * absent. Saving refuses a source path that is not valid UTF-8 before anything touches disk.
 * committed_segments derives the segment list that a commit names.
 */
#include "store/obligation.hpp"

#include <unistd.h>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/strict_fields.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {

// A word's position is its enum value: the word functions index by static_cast<int>, and the parse
// functions cast the index back. Reordering a table changes what stored words mean.
constexpr std::string_view kStateWords[] = {"pinned", "uploading", "uploaded", "completed"};
constexpr std::string_view kModeWords[] = {"full", "delta"};

using Error = std::string;

// A word of a closed set, read through parse_word.
template <typename Word, typename Parse>
Word word_field(StrictFields& f, std::string_view key, Parse parse_word) {
  // If the key itself failed, the default is returned with no second error. An unrecognised word
  // fails the record with an "unknown variant" message.
  std::string word = f.text(key);
  if (!f.ok()) return Word{};
  if (auto w = parse_word(word)) return *w;
  f.fail("unknown variant `" + word + "`");
  return Word{};
}

SegmentState state_field(StrictFields& f) {
  return word_field<SegmentState>(f, "state", parse_segment_state);
}

// The braced list reads number, offset, len, sha256 and md5 left to right, in PinnedPart's member
// order.
std::expected<PinnedPart, Error> parse_pinned_part(const Json& v) {
  StrictFields f(v, "PinnedPart");
  return f.result(PinnedPart{f.integer<std::uint32_t>("number"), f.integer<std::uint64_t>("offset"),
                             f.integer<std::uint64_t>("len"), f.text("sha256"), f.text("md5")});
}

std::expected<AcceptedPart, Error> parse_accepted_part(const Json& v) {
  StrictFields f(v, "AcceptedPart");
  return f.result(AcceptedPart{f.integer<std::uint32_t>("number"), f.text("etag"),
                               f.integer<std::uint64_t>("size"), f.text("sha256")});
}

std::expected<MultipartRecord, Error> parse_multipart(const Json& v) {
  StrictFields f(v, "MultipartRecord");
  MultipartRecord m;
  m.upload_id = f.text("upload_id");
  m.created_unix = f.number("created_unix");
  // A missing or null accepted list gives an empty list.
  m.accepted = f.list<AcceptedPart>(f.array_or_none("accepted"), parse_accepted_part);
  return f.result(std::move(m));
}

// Only name may be missing, and it defaults to "". multipart and object_etag may be null.
std::expected<SegmentUpload, Error> parse_segment_upload(const Json& v) {
  StrictFields f(v, "SegmentUpload");
  SegmentUpload s;
  s.name = f.text_or("name", "");
  s.start = f.integer<std::uint64_t>("start");
  s.end = f.integer<std::uint64_t>("end");
  s.sha256 = f.text("sha256");
  s.md5 = f.text("md5");
  s.parts = f.list<PinnedPart>(f.array("parts"), parse_pinned_part);
  if (const Json* multipart = f.nullable("multipart")) s.multipart = f.take(parse_multipart(*multipart));
  s.object_etag = f.nullable_text("object_etag");
  s.state = state_field(f);
  return f.result(std::move(s));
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

// Each accepted part is written with the same four keys, in the order parse_accepted_part reads
// them.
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
  // multipart is left out when unset, but object_etag is always present and written as null when
  // unset.
  v["object_etag"] = s.object_etag ? OrderedJson(*s.object_etag) : OrderedJson(nullptr);
  v["state"] = segment_state_word(s.state);
  return v;
}

}  // namespace

std::string_view segment_state_word(SegmentState state) { return kStateWords[static_cast<int>(state)]; }

// Checks all four words. An unknown word gives nullopt, which word_field turns into a failure.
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

// generation and reserved_unix default to 0 when missing, and a missing prefix_segments leaves the
// list empty. The version is checked by read_obligation, not here.
std::expected<Obligation, std::string> parse_obligation(std::string_view bytes) {
  return parse_record(bytes, "Obligation", [](StrictFields& f) {
    Obligation o;
    o.version = f.integer<std::uint32_t>("version");
    o.session_id = f.text("session_id");
    o.source = f.text("source");
    o.mode = word_field<UploadMode>(f, "mode", parse_upload_mode);
    o.start = f.integer<std::uint64_t>("start");
    o.end = f.integer<std::uint64_t>("end");
    o.total_sha256 = f.text("total_sha256");
    o.generation = f.integer_or<std::uint64_t>("generation", 0);
    o.reservation_id = f.nullable_text("reservation_id");
    o.reserved_unix = f.number_or("reserved_unix", 0);
    o.extends = f.nullable_integer<std::uint64_t>("extends");
    if (const Json* prefix = f.member("prefix_segments"))
      o.prefix_segments = f.take(parse_segment_refs(*prefix));
    o.repair_of = f.nullable_text("repair_of");
    o.segments = f.list<SegmentUpload>(f.array("segments"), parse_segment_upload);
    o.state = state_field(f);
    o.pinned_unix = f.number("pinned_unix");
    read_retry_state(f, o);
    return o;
  });
}

Status check_source_path(std::string_view source) {
  if (utf8::valid(source)) return {};
  // The message carries a sanitized copy of the path, so the error text itself is valid UTF-8.
  return std::unexpected(CommandError::transfer(
      Fault{"transcript path is not valid UTF-8: " + utf8::sanitize(source), "local_io", std::nullopt}));
}

Result<std::string> encode_obligation(const Obligation& o) {
  // The path is checked before any JSON is built, so a bad path produces no text.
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
  // prefix_segments is always written, even when empty. reservation_id, extends and repair_of are
  // left out when unset.
  v["prefix_segments"] = segment_refs_value(o.prefix_segments);
  if (o.repair_of) v["repair_of"] = *o.repair_of;
  v["segments"] = std::move(segments);
  v["state"] = segment_state_word(o.state);
  v["pinned_unix"] = o.pinned_unix;
  put_retry_state(v, o);
  return json::dump_pretty(v);
}

std::optional<Obligation> read_obligation(const std::filesystem::path& staging_dir) {
  // Unusable or of another version reads as absent.
  auto o = or_absent(read_record_file(obligation_path(staging_dir), parse_obligation));
  // Unlike read_checkpoint, this refuses a record whose version is not kObligationVersion.
  if (o && o->version != kObligationVersion) return std::nullopt;
  return o;
}

Status save_obligation(const std::filesystem::path& staging_dir, const Obligation& obligation) {
  // Encoding comes before the directory is created, so a refused source path leaves no new
  // directory behind.
  auto text = encode_obligation(obligation);
  if (!text) return std::unexpected(text.error());
  if (auto made = create_dir_all(staging_dir, 0777); !made) return made;
  return write_file_atomic(obligation_path(staging_dir), *text, 0600);
}

// A failed unlink is ignored.
void remove_obligation(const std::filesystem::path& staging_dir) {
  ::unlink(obligation_path(staging_dir).c_str());
}

// The prefix comes first, then one ref per uploaded segment, sized end minus start. With a prefix
// of one 100-byte segment and a segment spanning 100 to 150, the result is the prefix ref followed
// by a 50-byte ref with the segment's name and sha256.
std::vector<SegmentRef> committed_segments(const Obligation& o) {
  std::vector<SegmentRef> out = o.prefix_segments;
  for (const auto& s : o.segments) out.push_back(SegmentRef{s.name, s.end - s.start, s.sha256});
  return out;
}

}  // namespace korvel
