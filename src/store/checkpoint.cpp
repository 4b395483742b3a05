/*
 * Reads, writes and checks download.json, the record of one session's staged download. Records are
 * parsed through StrictFields and written as ordered JSON, with retry state last, into a directory
 * that save_checkpoint creates first. A plan moves both ways: checkpoint_for_plan turns a
 * DownloadPlan into a fresh checkpoint whose segment offsets tile download.bin, and
 * replan_checkpoint rebuilds the plan from a stored record. Before a download resumes,
 * checkpoint_resumable and checkpoint_still_offered compare the stored checkpoint with the current
 * plan and job. When a fresh checkpoint replaces an old one, carry_retry_state keeps the old retry
 * bookkeeping.
 */
#include "store/checkpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <unordered_set>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "platform/tree_remove.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

namespace {

// The sha256 and validator keys are left out when unset rather than written as null. offset,
// received and verified are always written.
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

// A braced list evaluates its reads left to right, here in StagedSegment's member order. A missing
// received or verified key reads as 0 or false.
std::expected<StagedSegment, std::string> parse_staged_segment(const Json& v) {
  StrictFields f(v, "StagedSegment");
  return f.result(StagedSegment{f.text("key"), f.text("name"), f.integer<std::uint64_t>("size"),
                                f.nullable_text("sha256"), f.nullable_text("validator"),
                                f.integer<std::uint64_t>("offset"),
                                f.integer_or<std::uint64_t>("received", 0), f.flag_or("verified", false)});
}

// Only bucket and begun_unix may be missing; they default to "" and 0. The version is read but not
// checked here, so a record of any version parses; checkpoint_resumable is what refuses other
// versions.
std::expected<Checkpoint, std::string> parse_checkpoint(std::string_view bytes) {
  return parse_record(bytes, "Checkpoint", [](StrictFields& f) {
    Checkpoint c;
    c.version = f.integer<std::uint32_t>("version");
    c.bucket = f.text_or("bucket", "");
    c.workspace_id = f.text("workspace_id");
    c.channel_id = f.text("channel_id");
    c.session_id = f.text("session_id");
    c.layout_etag = f.text("layout_etag");
    c.generation = f.integer<std::uint64_t>("generation");
    c.total_size = f.integer<std::uint64_t>("total_size");
    c.total_sha256 = f.nullable_text("total_sha256");
    c.segments = f.list<StagedSegment>(f.array("segments"), parse_staged_segment);
    c.updated_unix = f.number("updated_unix");
    c.begun_unix = f.number_or("begun_unix", 0);
    read_retry_state(f, c);
    return c;
  });
}

// Keys are written in the order parse_checkpoint reads them. total_sha256 is left out when unset.
std::string encode_checkpoint(const Checkpoint& c) {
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
  put_retry_state(v, c);
  return json::dump_pretty(v);
}

std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& dir) {
  // Unusable reads as absent: the download starts over.
  return or_absent(read_record_file(checkpoint_path(dir), parse_checkpoint));
}

Status save_checkpoint(const std::filesystem::path& dir, const Checkpoint& checkpoint) {
  if (auto made = create_dir_all(dir, 0777); !made) return made;
  return write_file_atomic(checkpoint_path(dir), encode_checkpoint(checkpoint), 0600);
}

// The record is deleted first, so a download.bin left behind by a failed unlink has no checkpoint
// to resume it.
void remove_staged_download(const std::filesystem::path& dir) {
  ::unlink(checkpoint_path(dir).c_str());
  ::unlink(staged_data_path(dir).c_str());
}

void remove_session_staging(const std::filesystem::path& dir) { (void)remove_tree_nofollow(dir); }

// This checkpoint has no segments, generation 0 and no total_sha256, but it keeps the job's
// total_size. For a job of 500 bytes, checkpoint_invariants_hold ends with offset 0 against
// total_size 500 and fails, and checkpoint_still_offered refuses it because it is empty. Such a
// record therefore never resumes.
Checkpoint new_checkpoint(std::string_view bucket, std::string_view workspace_id, std::string_view channel_id,
                          double now, const DownloadJob& job) {
  Checkpoint c;
  c.bucket = std::string(bucket);
  c.workspace_id = std::string(workspace_id);
  c.channel_id = std::string(channel_id);
  c.session_id = job.session_id.str();
  c.layout_etag = normalize_etag(job.layout_tag);
  c.generation = 0;
  c.total_size = job.total_size;
  c.updated_unix = now;
  c.begun_unix = now;
  return c;
}

// Only the fields a plan has are copied. Each segment's offset, received and verified are dropped,
// so the rebuilt plan restarts nothing by itself.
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

// Offsets are running sums in plan order. Sizes 100, 50 and 25 give offsets 0, 100 and 150.
// total_size is copied from the plan, not summed, so the checkpoint passes
// checkpoint_invariants_hold only when plan_inconsistency found nothing.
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

// The set holds views into the plan's own names, so it is valid only while the plan lives. The
// duplicate check returns before the size check.
std::optional<std::string> plan_inconsistency(const DownloadPlan& plan) {
  std::unordered_set<std::string_view> names;
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const PlannedSegment& s : plan.segments) {
    if (!names.insert(s.name).second) return "segment '" + s.name + "' is listed twice";
    // Once overflow is set, the sum stops growing and the plan is reported as not adding up. Sizes
    // 10 and 20 against a total of 30 give nullopt; against 31 they give "its segments do not add
    // up to its 31 bytes".
    overflow = overflow || s.size > UINT64_MAX - sum;
    if (!overflow) sum += s.size;
  }
  if (overflow || sum != plan.total_size)
    return "its segments do not add up to its " + std::to_string(plan.total_size) + " bytes";
  return std::nullopt;
}

// Each segment must start where the previous one ended, hold no more than its size, and be fully
// received if verified. Sizes 100 and 50 at offsets 0 and 100 with a total of 150 pass; a verified
// segment with 40 of 50 bytes received fails.
bool checkpoint_invariants_hold(const Checkpoint& c) {
  std::uint64_t offset = 0;
  for (const auto& s : c.segments) {
    if (s.offset != offset || s.received > s.size || (s.verified && s.received != s.size)) return false;
    // This check comes after the offset comparison and guards the addition below from wrapping.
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
  if (::stat(staged_data_path(dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (c.layout_etag != plan.layout_etag || c.generation != plan.generation ||
      c.total_size != plan.total_size || c.segments.size() != plan.segments.size())
    return false;
  // Segments are compared by position. Only key, size and sha256 must match; the name and
  // validator may differ.
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    const auto& a = c.segments[i];
    const auto& b = plan.segments[i];
    if (a.key != b.key || a.size != b.size || a.sha256 != b.sha256) return false;
  }
  return true;
}

// With no old record, or one for another session, the fresh checkpoint keeps its own attempts and
// begun_unix. An old begun_unix of 0 counts as unset, so the fresh value is kept.
void carry_retry_state(Checkpoint& fresh, const std::optional<Checkpoint>& old) {
  if (!old || old->session_id != fresh.session_id) return;
  fresh.attempts = old->attempts;
  if (old->begun_unix > 0) fresh.begun_unix = old->begun_unix;
}

bool checkpoint_still_offered(const Checkpoint& c, const DownloadJob& job) {
  // A header-only checkpoint describes no plan at all.
  if (c.segments.empty()) return false;
  // A segment matches a listed ref by name and size. The sha256 is compared only when the
  // checkpoint recorded one.
  auto offered_in = [](const StagedSegment& s, const std::vector<SegmentRef>& list) {
    for (const auto& ref : list)
      if (ref.name == s.name && ref.size == s.size && (!s.sha256 || *s.sha256 == ref.sha256)) return true;
    return false;
  };
  for (const auto& s : c.segments) {
    bool offered = offered_in(s, job.segments);
    // Retained layouts are consulted only for the checkpoint's own generation. For a checkpoint of
    // generation 3, a segment found only in a retained generation 2 layout counts as no longer
    // offered.
    for (const auto& r : job.retained)
      if (!offered && r.generation == c.generation) offered = offered_in(s, r.segments);
    if (!offered) return false;
  }
  return true;
}

}  // namespace korvel
