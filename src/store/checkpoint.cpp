#include "store/checkpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "platform/tree_remove.hpp"
#include "store/obligation.hpp"
#include "store/record_fields.hpp"

namespace korvel {

namespace {

OrderedJson staged_segment_value(const StagedSegment& s) {
  OrderedJson v = OrderedJson::object();
  v["key"] = s.key;
  v["name"] = s.name;
  v["size"] = s.size;
  if (s.sha256) v["sha256"] = *s.sha256;
  if (s.validator) v["validator"] = *s.validator;
  v["offset"] = s.offset;
  v["received"] = s.received;
  v["verified"] = s.verified;
  return v;
}

}  // namespace

std::filesystem::path staging_dir(const std::filesystem::path& base, std::string_view name) {
  return base / ".staging" / std::string(name);
}

std::expected<StagedSegment, std::string> parse_staged_segment(const Json& v) {
  StagedSegment s;
  FIELD_CHECK(fields::need_object(v, "StagedSegment"));
  FIELD_TAKE(s.key, fields::req_text(v, "key"));
  FIELD_TAKE(s.name, fields::req_text(v, "name"));
  FIELD_TAKE(s.size, fields::req_u64(v, "size"));
  FIELD_TAKE(s.sha256, fields::nullable_text(v, "sha256"));
  FIELD_TAKE(s.validator, fields::nullable_text(v, "validator"));
  FIELD_TAKE(s.offset, fields::req_u64(v, "offset"));
  FIELD_TAKE(s.received, fields::opt_u64(v, "received", 0));
  FIELD_TAKE(s.verified, fields::opt_bool(v, "verified", false));
  return s;
}

std::expected<Checkpoint, std::string> parse_checkpoint(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  Checkpoint c;
  FIELD_CHECK(fields::need_object(v, "Checkpoint"));
  FIELD_TAKE(c.version, fields::req_u32(v, "version"));
  FIELD_TAKE(c.bucket, fields::opt_text(v, "bucket", ""));
  FIELD_TAKE(c.workspace_id, fields::req_text(v, "workspace_id"));
  FIELD_TAKE(c.channel_id, fields::req_text(v, "channel_id"));
  FIELD_TAKE(c.session_id, fields::req_text(v, "session_id"));
  FIELD_TAKE(c.layout_etag, fields::req_text(v, "layout_etag"));
  FIELD_TAKE(c.generation, fields::req_u64(v, "generation"));
  FIELD_TAKE(c.total_size, fields::req_u64(v, "total_size"));
  FIELD_TAKE(c.total_sha256, fields::nullable_text(v, "total_sha256"));
  const Json* segments = nullptr;
  FIELD_TAKE(segments, fields::req_array(v, "segments"));
  FIELD_TAKE(c.segments, fields::parse_list<StagedSegment>(segments, parse_staged_segment));
  FIELD_TAKE(c.updated_unix, fields::req_f64(v, "updated_unix"));
  FIELD_TAKE(c.begun_unix, fields::opt_f64(v, "begun_unix", 0));
  FIELD_TAKE(c.attempts, fields::opt_u32(v, "attempts", 0));
  FIELD_TAKE(c.last_fault, parse_last_fault(v));
  FIELD_TAKE(c.parked, fields::opt_bool(v, "parked", false));
  FIELD_TAKE(c.next_retry_unix, fields::opt_f64(v, "next_retry_unix", 0));
  return c;
}

std::string checkpoint_text(const Checkpoint& c) {
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : c.segments) segments.push_back(staged_segment_value(s));
  OrderedJson v = OrderedJson::object();
  v["version"] = c.version;
  v["bucket"] = c.bucket;
  v["workspace_id"] = c.workspace_id;
  v["channel_id"] = c.channel_id;
  v["session_id"] = c.session_id;
  v["layout_etag"] = c.layout_etag;
  v["generation"] = c.generation;
  v["total_size"] = c.total_size;
  if (c.total_sha256) v["total_sha256"] = *c.total_sha256;
  v["segments"] = std::move(segments);
  v["updated_unix"] = c.updated_unix;
  v["begun_unix"] = c.begun_unix;
  v["attempts"] = c.attempts;
  if (c.last_fault) v["last_fault"] = fault_record_value(*c.last_fault);
  v["parked"] = c.parked;
  v["next_retry_unix"] = c.next_retry_unix;
  return json::dump_pretty(v);
}

std::optional<Checkpoint> load_checkpoint(const std::filesystem::path& dir) {
  auto bytes = read_file(dir / kCheckpointFile);
  if (!bytes) return std::nullopt;
  auto c = parse_checkpoint(*bytes);
  if (!c) return std::nullopt;
  return std::move(*c);
}

Status save_checkpoint(const std::filesystem::path& dir, const Checkpoint& checkpoint) {
  if (auto made = create_dir_all(dir, 0777); !made) return made;
  return write_file_atomic(dir / kCheckpointFile, checkpoint_text(checkpoint), 0600);
}

void remove_staged_download(const std::filesystem::path& dir) {
  ::unlink((dir / kCheckpointFile).c_str());
  ::unlink((dir / kStagedDataFile).c_str());
}

void remove_session_staging(const std::filesystem::path& dir) { (void)remove_tree_nofollow(dir); }

Checkpoint new_checkpoint(std::string_view bucket, std::string_view workspace_id, std::string_view channel_id,
                          double now, const DownloadJob& job) {
  Checkpoint c;
  c.bucket = std::string(bucket);
  c.workspace_id = std::string(workspace_id);
  c.channel_id = std::string(channel_id);
  c.session_id = job.session_id;
  c.layout_etag = normalize_etag(job.layout_tag);
  c.generation = 0;
  c.total_size = job.total_size;
  c.updated_unix = now;
  c.begun_unix = now;
  return c;
}

DownloadPlan replan_checkpoint(const Checkpoint& c) {
  DownloadPlan plan;
  plan.bucket = c.bucket;
  plan.workspace_id = c.workspace_id;
  plan.channel_id = c.channel_id;
  plan.session_id = c.session_id;
  plan.layout_etag = c.layout_etag;
  plan.total_sha256 = c.total_sha256;
  plan.generation = c.generation;
  plan.total_size = c.total_size;
  for (const auto& s : c.segments)
    plan.segments.push_back(PlannedSegment{s.key, s.name, s.sha256, s.validator, s.size});
  return plan;
}

Checkpoint checkpoint_for_plan(const DownloadPlan& plan, double now) {
  Checkpoint c;
  c.bucket = plan.bucket;
  c.workspace_id = plan.workspace_id;
  c.channel_id = plan.channel_id;
  c.session_id = plan.session_id;
  c.layout_etag = plan.layout_etag;
  c.generation = plan.generation;
  c.total_size = plan.total_size;
  c.total_sha256 = plan.total_sha256;
  std::uint64_t offset = 0;
  for (const auto& s : plan.segments) {
    c.segments.push_back(StagedSegment{s.key, s.name, s.size, s.sha256, s.validator, offset, 0, false});
    offset += s.size;
  }
  c.updated_unix = now;
  c.begun_unix = now;
  return c;
}

bool checkpoint_invariants_hold(const Checkpoint& c) {
  std::uint64_t offset = 0;
  for (const auto& s : c.segments) {
    if (s.offset != offset || s.received > s.size || (s.verified && s.received != s.size)) return false;
    if (s.size > UINT64_MAX - offset) return false;
    offset += s.size;
  }
  return offset == c.total_size;
}

bool checkpoint_resumable(const Checkpoint& c, const DownloadPlan& plan, const std::filesystem::path& dir) {
  if (c.version != kCheckpointVersion || c.bucket != plan.bucket || c.workspace_id != plan.workspace_id ||
      c.channel_id != plan.channel_id || c.session_id != plan.session_id)
    return false;
  if (!checkpoint_invariants_hold(c)) return false;
  struct stat st {};
  if (::stat((dir / kStagedDataFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (c.layout_etag != plan.layout_etag || c.generation != plan.generation ||
      c.total_size != plan.total_size || c.segments.size() != plan.segments.size())
    return false;
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    const auto& a = c.segments[i];
    const auto& b = plan.segments[i];
    if (a.key != b.key || a.size != b.size || a.sha256 != b.sha256) return false;
  }
  return true;
}

void carry_retry_state(Checkpoint& fresh, const std::optional<Checkpoint>& old) {
  if (!old || old->session_id != fresh.session_id) return;
  fresh.attempts = old->attempts;
  if (old->begun_unix > 0) fresh.begun_unix = old->begun_unix;
}

bool checkpoint_still_offered(const Checkpoint& c, const DownloadJob& job) {
  // A header-only checkpoint describes no plan at all.
  if (c.segments.empty()) return false;
  auto offered_in = [](const StagedSegment& s, const std::vector<SegmentRef>& list) {
    for (const auto& ref : list)
      if (ref.name == s.name && ref.size == s.size && (!s.sha256 || *s.sha256 == ref.sha256)) return true;
    return false;
  };
  for (const auto& s : c.segments) {
    bool offered = offered_in(s, job.segments);
    for (const auto& r : job.retained)
      if (!offered && r.generation == c.generation) offered = offered_in(s, r.segments);
    if (!offered) return false;
  }
  return true;
}

}  // namespace korvel
