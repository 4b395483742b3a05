// download.json: the resumable record of one session's staged download,
// the plan a staging run works from, and the rules for resuming.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "store/layout.hpp"
#include "store/retry_state.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr std::uint32_t kCheckpointVersion = 1;

struct StagedSegment {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> validator;
  std::uint64_t offset = 0;
  std::uint64_t received = 0;
  bool verified = false;

  bool operator==(const StagedSegment&) const = default;
};

// The retry keys are written last.
struct Checkpoint : RetryState {
  std::uint32_t version = kCheckpointVersion;
  std::string bucket;
  std::string workspace_id;
  std::string channel_id;
  std::string session_id;
  std::string layout_etag;
  std::uint64_t generation = 0;
  std::uint64_t total_size = 0;
  std::optional<std::string> total_sha256;
  std::vector<StagedSegment> segments;
  double updated_unix = 0;
  double begun_unix = 0;

  bool operator==(const Checkpoint&) const = default;
};

struct PlannedSegment {
  std::string key;
  std::string name;
  std::optional<std::string> sha256;
  std::optional<std::string> validator;
  std::uint64_t size = 0;

  bool operator==(const PlannedSegment&) const = default;
};

struct DownloadPlan {
  std::string bucket;
  std::string workspace_id;
  std::string channel_id;
  std::string session_id;
  std::string layout_etag;
  std::vector<PlannedSegment> segments;
  std::optional<std::string> total_sha256;
  std::uint64_t generation = 0;
  std::uint64_t total_size = 0;

  bool operator==(const DownloadPlan&) const = default;
};

// One planned download of a channel sync, built from one channel view row.
struct DownloadJob {
  SafeId session_id;
  std::string state_key{};  // "sessions/<session id>.jsonl"
  std::string layout_tag{};
  std::string layout_sha256{};
  std::string total_sha256{};
  std::vector<SegmentRef> segments{};
  std::vector<std::pair<std::string, std::string>> segment_validators{};
  std::uint64_t generation = 0;
  double first_committed_unix = 0;
  std::uint64_t total_size = 0;
  std::vector<RetainedLayout> retained{};
};

[[nodiscard]] std::expected<StagedSegment, std::string> parse_staged_segment(const Json& value);
[[nodiscard]] std::expected<Checkpoint, std::string> parse_checkpoint(std::string_view bytes);
std::string encode_checkpoint(const Checkpoint& checkpoint);
// nullopt when absent, unreadable or malformed; any version loads.
std::optional<Checkpoint> read_checkpoint(const std::filesystem::path& dir);
// Creates the directory (0777 less umask) and writes the record (0600).
Status save_checkpoint(const std::filesystem::path& dir, const Checkpoint& checkpoint);
// Deletes download.json, then download.bin; failures are ignored.
void remove_staged_download(const std::filesystem::path& dir);
// Deletes the directory tree (a link in its place as a link); failures ignored.
void remove_session_staging(const std::filesystem::path& dir);

// The header-only checkpoint that carries a failed download's bookkeeping.
Checkpoint new_checkpoint(std::string_view bucket, std::string_view workspace_id, std::string_view channel_id,
                          double now, const DownloadJob& job);
DownloadPlan replan_checkpoint(const Checkpoint& checkpoint);
// A fresh checkpoint for a plan: every segment unreceived, offsets tiling
// download.bin in plan order.
Checkpoint checkpoint_for_plan(const DownloadPlan& plan, double now);
// Why the plan is no layout the store commits: "segment 'X' is listed
// twice", or "its segments do not add up to its N bytes". nullopt for a
// plan that is one.
std::optional<std::string> plan_inconsistency(const DownloadPlan& plan);

// Resume rules.
// The tiling, size and verified invariants of a staged checkpoint.
bool checkpoint_invariants_hold(const Checkpoint& checkpoint);
// Rule 1: version 1, same bucket/workspace/channel/session, invariants,
// download.bin a regular file in dir, and agreement with the plan in tag,
// generation, total size and each segment's key, size and sha256.
bool checkpoint_resumable(const Checkpoint& checkpoint, const DownloadPlan& plan,
                          const std::filesystem::path& dir);
// Rule 3: what a fresh checkpoint keeps of an old record of the same
// session: attempts, and begun_unix when above 0.
void carry_retry_state(Checkpoint& fresh, const std::optional<Checkpoint>& old);
// Rule 4: every checkpoint segment is still offered, with the same name,
// size and (when recorded) sha256, by the job's current layout or by a
// retained layout of the checkpoint's generation.
bool checkpoint_still_offered(const Checkpoint& checkpoint, const DownloadJob& job);

}  // namespace korvel
