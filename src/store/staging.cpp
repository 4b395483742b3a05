/*
 * Stages a snapshot's segments into one file under a staging directory and checks it before
 * promote_staged_file renames it into the mirror. stage_snapshot validates the job's names and
 * layout, prefers a resumable checkpoint's plan over a fresh one, and may use a local mirror copy
 * either as the whole result or as a seed for the leading segments. download_segments keeps a
 * checkpoint on disk, queues unverified segments for workers, and feeds each finished segment to
 * an in-order whole-file hash and an optional follower. A size or digest mismatch, or certain
 * storage faults, make stage_snapshot retry once from the fresh plan.
 */
#include "store/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "store/staging_hash.hpp"
#include "util/digest.hpp"

namespace korvel {

namespace {

StageOutcome failed(CommandError error) { return {StageOutcome::Failed{std::move(error)}}; }

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink, even to a regular file, or a missing path
  // counts as not plain.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The checkpoint of an earlier run that stage_snapshot completes instead
// of planning afresh from the job.
bool resumable(const Checkpoint& checkpoint, const std::string& bucket, const std::string& workspace_id,
               const std::string& channel_id, const DownloadJob& job, const fs::path& staging_dir) {
  // Matches on identity and on a staged data file, and needs a non-empty segment list whose stored
  // keys still equal segment_object_key of each name; checkpoint_still_offered has the last word.
  return checkpoint.bucket == bucket && checkpoint.workspace_id == workspace_id &&
         checkpoint.channel_id == channel_id && checkpoint.session_id == job.session_id.str() &&
         is_plain_file(staged_data_path(staging_dir)) && !checkpoint.segments.empty() &&
         std::ranges::all_of(checkpoint.segments,
                             [](const StagedSegment& s) { return s.key == segment_object_key(s.name); }) &&
         checkpoint_still_offered(checkpoint, job);
}

StagedObject staged_object(const DownloadPlan& plan, const std::string& layout_etag, std::uint64_t size,
                           std::string sha256) {
  StagedObject object{layout_etag, std::move(sha256), size, {}, plan.generation};
  object.segments.reserve(plan.segments.size());
  for (const PlannedSegment& s : plan.segments)
    object.segments.push_back({s.name, s.size, s.sha256.value_or("")});
  return object;
}

// A staged file, as downloads create it; flushed, as they flush theirs,
// before it can be promoted into the mirror.
Status copy_into(const fs::path& from, const fs::path& to) {
  if (std::error_code ec = copy_file_clone(from, to, 0666)) return std::unexpected(io_error_to_error(ec));
  return {};
}

Status make_staging_dir(const fs::path& dir) { return create_dir_all(dir, 0777); }

// A local copy that already holds the whole snapshot becomes the staging
// file; nullopt when it does not apply and staging goes on.
std::optional<StageOutcome> stage_whole_copy(const DownloadPlan& plan, const fs::path& staging_dir,
                                             const MirrorCopy& copy) {
  // The copy's recorded size and digest are compared first, so a copy that cannot match is
  // rejected without hashing; a plan with no total digest never takes this path.
  if (!plan.total_sha256 || copy.size != plan.total_size || copy.sha256 != plan.total_sha256)
    return std::nullopt;
  auto source = file_sha256(copy.path);
  if (!source || source->first != copy.size || source->second != *plan.total_sha256) return std::nullopt;

  // Any earlier staging is discarded before the directory is made again and the copy placed in it.
  remove_staged_download(staging_dir);
  if (auto made = make_staging_dir(staging_dir); !made) return failed(std::move(made.error()));
  fs::path staged = staged_data_path(staging_dir);
  if (auto copied = copy_into(copy.path, staged); !copied) return failed(std::move(copied.error()));
  // The placed copy is hashed again; only a match gives Staged with zero bytes transferred and the
  // seeded flag set, otherwise it is removed and normal staging goes on.
  auto hashed = file_sha256(staged);
  if (!hashed) return failed(std::move(hashed.error()));
  if (hashed->first == plan.total_size && hashed->second == *plan.total_sha256)
    return StageOutcome{StageOutcome::Staged{
        staged, staged_object(plan, plan.layout_etag, hashed->first, hashed->second), 0, true}};
  std::error_code ec;
  fs::remove(staged, ec);
  return std::nullopt;
}

// A copy of the same generation that holds the plan's leading segments,
// checked against its recorded digest.
std::optional<PrefixSeed> prefix_seed(const DownloadPlan& plan, const MirrorCopy& copy) {
  std::size_t n = copy.segments.size();
  // The copy needs the plan's generation, at least one segment but no more than the plan has, and
  // a recorded digest.
  if (copy.generation != plan.generation || n == 0 || n > plan.segments.size() || !copy.sha256)
    return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const SegmentRef& mine = copy.segments[i];
    const PlannedSegment& theirs = plan.segments[i];
    // Each leading segment must match by name, size and digest, and a plan segment without a
    // digest rules the seed out. Example: a copy of segments A,B against a plan of A,B,C seeds two
    // segments.
    if (mine.name != theirs.name || mine.size != theirs.size || !theirs.sha256 ||
        *theirs.sha256 != mine.sha256)
      return std::nullopt;
  }
  auto hashed = file_sha256(copy.path);
  if (!hashed || hashed->first != copy.size || hashed->second != *copy.sha256) return std::nullopt;
  return PrefixSeed{copy.path, n, copy.size};
}

// Places the seed's bytes when nothing has been received yet and marks
// its segments verified. Gives whether any byte was seeded.
Result<bool> apply_seed(Checkpoint& checkpoint, const fs::path& staging_file,
                        const std::optional<PrefixSeed>& seed) {
  // Only a checkpoint with nothing received or verified takes a seed, so a resumed run with
  // progress keeps its own bytes.
  if (!seed || seed->count < 1 || seed->count > checkpoint.segments.size()) return false;
  for (const StagedSegment& s : checkpoint.segments)
    if (s.received > 0 || s.verified) return false;
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < seed->count; ++i) prefix += checkpoint.segments[i].size;
  // The seed's byte count must equal the sizes of the checkpoint's first count segments. Example:
  // sizes 4 and 4 with an 8-byte seed pass; a 7-byte seed is skipped.
  if (prefix != seed->bytes) return false;
  if (auto copied = copy_into(seed->path, staging_file); !copied)
    return std::unexpected(std::move(copied.error()));
  for (std::size_t i = 0; i < seed->count; ++i) {
    checkpoint.segments[i].received = checkpoint.segments[i].size;
    checkpoint.segments[i].verified = true;
  }
  return seed->bytes > 0;
}

// Opens the staging file (created, never truncated) at the full length.
Result<UniqueFd> open_sized(const fs::path& staging_file, std::uint64_t total_size) {
  // No O_TRUNC, so resumed or seeded bytes survive; ftruncate runs only on a length mismatch,
  // extending with zeros or cutting back, and is retried on EINTR.
  UniqueFd file(::open(staging_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(errno_to_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_to_error());
  if (static_cast<std::uint64_t>(st.st_size) != total_size) {
    while (::ftruncate(file.get(), static_cast<off_t>(total_size)) != 0)
      if (errno != EINTR) return std::unexpected(errno_to_error());
  }
  return file;
}

// Whether path leads to the file open on fd.
bool names_open_file(const fs::path& path, int fd) {
  struct stat by_path {
  }, by_fd{};
  return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
         by_path.st_ino == by_fd.st_ino;
}

}  // namespace

bool is_replan_fault(const CommandError& error) {
  // Only transfer errors qualify. Of the storage faults s3_error_fault makes, range_invalid leads
  // to a re-plan while no_such_upload and EntityTooLarge do not; a storage fault with no code
  // always does.
  if (error.kind != ErrorKind::Transfer) return false;
  const Fault& f = error.fault;
  if (f.cls == "local_io") return f.code == "integrity_sha" || f.code == "integrity_size";
  if (f.cls == "storage") return !f.code || f.code == "range_invalid" || f.code == "not_found";
  return false;
}

DownloadPlan plan_download(const std::string& bucket, const std::string& workspace_id,
                           const std::string& channel_id, const DownloadJob& job) {
  DownloadPlan plan;
  plan.bucket = bucket;
  plan.workspace_id = workspace_id;
  plan.channel_id = channel_id;
  plan.session_id = job.session_id.str();
  plan.layout_etag = normalize_etag(job.layout_tag);
  for (const SegmentRef& ref : job.segments) {
    PlannedSegment segment;
    segment.key = segment_object_key(ref.name);
    segment.name = ref.name;
    segment.sha256 = ref.sha256;
    segment.size = ref.size;
    // The first validator entry with this name decides; an empty one leaves the segment without a
    // validator, and later entries of the same name are ignored.
    for (const auto& [name, validator] : job.segment_validators)
      if (name == ref.name) {
        if (!validator.empty()) segment.validator = validator;
        break;
      }
    plan.segments.push_back(std::move(segment));
  }
  plan.total_sha256 = job.total_sha256;
  plan.generation = job.generation;
  plan.total_size = job.total_size;
  return plan;
}

StageOutcome download_segments(const StorageContext& storage, const std::string& bucket,
                               const fs::path& staging_dir, const StageOptions& options,
                               const DownloadPlan& plan, const std::optional<PrefixSeed>& seed) {
  const double now = now_unix();
  if (auto made = make_staging_dir(staging_dir); !made) return failed(std::move(made.error()));
  const fs::path staging_file = staged_data_path(staging_dir);

  std::optional<Checkpoint> previous = read_checkpoint(staging_dir);
  Checkpoint checkpoint;
  // A previous checkpoint is kept only if it fits this plan; otherwise the staged data is removed
  // and a new checkpoint starts at now, still carrying the old retry state.
  if (previous && checkpoint_resumable(*previous, plan, staging_dir)) {
    checkpoint = *previous;
  } else {
    remove_staged_download(staging_dir);
    checkpoint = checkpoint_for_plan(plan, now);
    carry_retry_state(checkpoint, previous);
  }

  // Seeding happens before the file is opened and sized, and the checkpoint is saved once it is
  // sized, so seeded segments are recorded as verified before any fetch.
  auto seeded = apply_seed(checkpoint, staging_file, seed);
  if (!seeded) return failed(std::move(seeded.error()));

  auto file = open_sized(staging_file, checkpoint.total_size);
  if (!file) return failed(std::move(file.error()));
  if (auto saved = save_checkpoint(staging_dir, checkpoint); !saved) return failed(std::move(saved.error()));

  // The whole-file hash, and the caller's follower, take the bytes of each
  // segment as they become final, so they are nearly done when the last
  // segment is.
  const int hashed_fd = file->get();
  std::vector<std::uint64_t> sizes;
  for (const StagedSegment& s : checkpoint.segments) sizes.push_back(s.size);
  std::optional<InOrderReader> follow;
  if (options.follower) {
    // The follower reads through its own read-only descriptor; if that cannot be opened there is
    // simply no follower.
    if (UniqueFd again(::open(staging_file.c_str(), O_RDONLY | O_CLOEXEC)); again) {
      options.follower->restart();
      follow.emplace(std::move(again), sizes, *options.follower);
    }
  }
  InOrderHash whole(std::move(*file), std::move(sizes));

  StageShared shared;
  // Verified segments, whether resumed or seeded, are completed at once so the in-order hash can
  // pass over them; the rest form the work queue.
  for (std::size_t i = 0; i < checkpoint.segments.size(); ++i) {
    if (checkpoint.segments[i].verified) {
      whole.complete(i);
      if (follow) follow->complete(i);
    } else {
      shared.queue.push_back(i);
    }
  }
  shared.checkpoint = std::move(checkpoint);
  shared.segment_progress = [&](std::size_t index, std::uint64_t final_bytes) {
    whole.progress(index, final_bytes);
    if (follow) follow->progress(index, final_bytes);
  };
  shared.segment_final = [&](std::size_t index) {
    whole.complete(index);
    if (follow) follow->complete(index);
  };
  whole.start_helper();
  // A follower whose helper will not start is dropped, which later leaves followed false.
  if (follow && !follow->start_helper()) follow.reset();

  if (!shared.queue.empty()) {
    StageContext context{storage, bucket, staging_dir, staging_file, options};
    run_stage_workers(context, shared);
    // The checkpoint is copied under its mutex and saved whatever the outcome, so progress
    // survives; then the first failure wins over a stop reason.
    Checkpoint last;
    {
      std::lock_guard lock(shared.checkpoint_mutex);
      last = shared.checkpoint;
    }
    if (auto saved = save_checkpoint(staging_dir, last); !saved) return failed(std::move(saved.error()));
    if (!shared.failures.empty()) return failed(std::move(shared.failures.front()));
    if (shared.stop_reason) return {StageOutcome::Stopped{*shared.stop_reason, shared.transferred.load()}};
  }
  const std::uint64_t transferred = shared.transferred.load();
  // An empty queue or a clean worker run can still leave segments unverified, which stops as
  // incomplete with the bytes moved so far.
  for (const StagedSegment& s : shared.checkpoint.segments)
    if (!s.verified) return {StageOutcome::Stopped{"incomplete", transferred}};

  if (follow) follow->wind_down();  // reads its rest beside the hash's
  auto hashed = whole.finish();
  std::optional<std::uint64_t> followed_bytes;
  if (follow)
    if (auto n = follow->finish()) followed_bytes = *n;
  // The check is of the file that gets promoted: should the name no longer
  // lead to the file the segments went into, that file is hashed instead.
  const bool same_file = names_open_file(staging_file, hashed_fd);
  if (hashed && !same_file) hashed = file_sha256(staging_file);
  if (!hashed) return failed(std::move(hashed.error()));
  const Checkpoint& done = shared.checkpoint;
  // Both integrity failures remove the staged download and use fault codes that is_replan_fault
  // accepts, so stage_snapshot tries once more from the fresh plan.
  if (hashed->first != done.total_size) {
    remove_staged_download(staging_dir);
    return failed(transfer_fault("local_io", "integrity_size",
                                 "assembled snapshot for " + done.session_id + " is " +
                                     std::to_string(hashed->first) + " bytes, expected " +
                                     std::to_string(done.total_size)));
  }
  if (done.total_sha256 && *done.total_sha256 != hashed->second) {
    remove_staged_download(staging_dir);
    return failed(transfer_fault("local_io", "integrity_sha",
                                 "assembled snapshot integrity mismatch for " + done.session_id));
  }
  // The follower counts only when it read the file being promoted and exactly as many bytes as
  // were hashed.
  const bool followed = same_file && followed_bytes && *followed_bytes == hashed->first;
  return {StageOutcome::Staged{staging_file,
                               staged_object(plan, done.layout_etag, hashed->first, hashed->second),
                               transferred, *seeded, followed}};
}

StageOutcome stage_snapshot(const StorageContext& storage, const std::string& bucket,
                            const std::string& workspace_id, const std::string& channel_id,
                            const DownloadJob& job, const fs::path& staging_dir,
                            const std::optional<MirrorCopy>& copy, const StageOptions& options) {
  // Server-supplied names become object keys in request paths. A layout
  // that lists a name twice or whose sizes miss its total is none the
  // store commits: nothing of it is fetched.
  for (const SegmentRef& ref : job.segments)
    if (!is_segment_name(ref.name))
      return failed(CommandError::api(invalid_id_text("segment name", ref.name)));
  const DownloadPlan fresh = plan_download(bucket, workspace_id, channel_id, job);
  if (auto wrong = plan_inconsistency(fresh))
    return failed(CommandError::api("invalid layout for " + job.session_id.str() + ": " + *wrong));

  std::optional<Checkpoint> checkpoint = read_checkpoint(staging_dir);
  DownloadPlan plan = fresh;
  if (checkpoint && resumable(*checkpoint, bucket, workspace_id, channel_id, job, staging_dir)) {
    // A resumable checkpoint's own plan is used, but one that plan_inconsistency rejects falls
    // back to the fresh plan.
    plan = replan_checkpoint(*checkpoint);
    if (plan_inconsistency(plan)) plan = fresh;  // an older run's record of such a layout
  }

  std::optional<PrefixSeed> seed;
  if (copy) {
    // A whole copy returns at once; otherwise the seed is judged against the plan in use, which
    // may be the checkpoint's.
    if (auto whole = stage_whole_copy(plan, staging_dir, *copy)) return std::move(*whole);
    seed = prefix_seed(plan, *copy);
  }

  StageOutcome outcome = download_segments(storage, bucket, staging_dir, options, plan, seed);
  const auto* first = outcome.failed();
  // Only a re-plan fault leads to the second attempt, which clears staging and uses the fresh plan
  // with no seed; it runs at most once, and its failure gains context.
  if (!first || !is_replan_fault(first->error)) return outcome;

  remove_staged_download(staging_dir);
  outcome = download_segments(storage, bucket, staging_dir, options, fresh, std::nullopt);
  if (auto* second = std::get_if<StageOutcome::Failed>(&outcome.value))
    second->error = with_context(second->error, "after re-planning from the current view");
  return outcome;
}

Status promote_staged_file(const fs::path& staged_path, const fs::path& dir, const std::string& name,
                           const std::optional<std::string>& superseded) {
  if (!is_plain_file_name(name))
    return std::unexpected(CommandError::other("invalid mirror file name '" + name + "'"));
  const fs::path target = dir / name;
  // rename replaces any file already at target in one step, then the parent directory is synced.
  if (::rename(staged_path.c_str(), target.c_str()) != 0) return std::unexpected(errno_to_error());
  fsync_parent_dir(target);
  // The superseded file is removed only when it is a different valid name; removal errors are
  // ignored.
  if (superseded && *superseded != name && is_plain_file_name(*superseded)) {
    std::error_code ec;
    fs::remove(dir / *superseded, ec);
  }
  return {};
}

Result<std::pair<std::uint64_t, std::string>> file_sha256(const fs::path& path, std::size_t step) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(errno_to_error());
  // The next read runs on a helper thread while this one hashes.
  auto read_step = [fd = file.get()](std::string& buffer) -> std::expected<std::size_t, int> {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  };
  Hasher hash = Hasher::sha256();
  std::string current(step, '\0'), next(step, '\0');
  std::uint64_t size = 0;
  auto got = read_step(current);
  while (got && *got > 0) {
    std::future<std::expected<std::size_t, int>> ahead;
    try {
      // While this thread hashes current, a helper reads the next block into next; if no thread
      // can be started, the read happens after hashing.
      ahead = std::async(std::launch::async, read_step, std::ref(next));
    } catch (const std::system_error&) {
      // no thread to spare: read after hashing
    }
    hash.update(current.data(), *got);
    size += *got;
    // After the swap, current holds the block just read; a read of zero bytes ends the loop at end
    // of file.
    got = ahead.valid() ? ahead.get() : read_step(next);
    std::swap(current, next);
  }
  if (!got) return std::unexpected(io_error_to_error(got.error()));
  return std::pair{size, hash.finish_hex()};
}

}  // namespace korvel
