// Staging a committed snapshot for download: plan (or resume) it, seed it
// from a local copy, fetch the missing segments, verify the whole file, and
// promote it into a mirror directory by rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "store/checkpoint.hpp"
#include "store/layout.hpp"
#include "store/staging_hash.hpp"
#include "store/staging_workers.hpp"

namespace korvel {

namespace fs = std::filesystem;

// A local copy of a session's snapshot that staging may reuse, with the
// layout it was made from.
struct MirrorCopy {
  std::string etag;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  std::vector<SegmentRef> segments;
  std::uint64_t generation = 0;
  fs::path path;
};

// A local file that holds the leading `count` segments of a plan.
struct PrefixSeed {
  fs::path path;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// The staged snapshot as the sync state records it.
struct StagedObject {
  std::string etag;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<SegmentRef> segments;
  std::uint64_t generation = 0;
};

struct [[nodiscard]] StageOutcome {
  // download.bin is complete and verified.
  struct Staged {
    fs::path path;
    StagedObject object;
    std::uint64_t transferred = 0;
    bool seeded = false;
    // The options' follower took exactly the bytes of this file, in order.
    bool followed = false;
  };
  // The stop check answered, or segments remained; the progress is kept.
  struct Stopped {
    std::string reason;
    std::uint64_t transferred = 0;
  };
  struct Failed {
    CommandError error;
  };
  std::variant<Staged, Stopped, Failed> value;

  const Staged* staged() const { return std::get_if<Staged>(&value); }
  const Stopped* stopped() const { return std::get_if<Stopped>(&value); }
  const Failed* failed() const { return std::get_if<Failed>(&value); }
};

// True for the faults that mean the plan no longer fits the store or the
// bytes: local_io integrity_sha/integrity_size, storage without a code,
// storage range_invalid and not_found.
bool is_replan_fault(const CommandError& error);

// The plan of a job: its layout tag normalized, "sessions/{name}" keys and
// the first non-empty validator listed for each segment name.
DownloadPlan plan_download(const std::string& bucket, const std::string& workspace_id,
                           const std::string& channel_id, const DownloadJob& job);

// Stages the job's snapshot (or the retained generation a checkpoint in
// the directory is completing) into <staging_dir>/download.bin. The
// caller holds the directory's lock. A re-plan fault gets exactly one more
// attempt with a fresh plan from the job and no seed.
StageOutcome stage_snapshot(const StorageContext& storage, const std::string& bucket,
                            const std::string& workspace_id, const std::string& channel_id,
                            const DownloadJob& job, const fs::path& staging_dir,
                            const std::optional<MirrorCopy>& copy, const StageOptions& options);

// One attempt: keep or rebuild the checkpoint, apply the seed, size the
// staging file, run the workers and check the assembled size and SHA-256.
StageOutcome download_segments(const StorageContext& storage, const std::string& bucket,
                               const fs::path& staging_dir, const StageOptions& options,
                               const DownloadPlan& plan, const std::optional<PrefixSeed>& seed);

// Renames staged_path to <dir>/<name> (replacing it), flushes the
// directory, then removes <dir>/<superseded> when it names another file.
// Names must be plain file names.
Status promote_staged_file(const fs::path& staged_path, const fs::path& dir, const std::string& name,
                           const std::optional<std::string>& superseded);

// The file's length and lower-case hex SHA-256, read in steps of `step`
// bytes (two buffers of it in memory).
Result<std::pair<std::uint64_t, std::string>> file_sha256(const fs::path& path,
                                                          std::size_t step = kWholeFileStep);

}  // namespace korvel
