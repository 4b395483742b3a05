// upload.json: the resumable record of one session's publication.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "store/layout.hpp"
#include "store/retry_state.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr std::uint32_t kObligationVersion = 2;

enum class SegmentState { Pinned = 0, Uploading = 1, Uploaded = 2, Completed = 3 };
enum class UploadMode { Full = 0, Delta = 1 };

std::string_view segment_state_word(SegmentState state);
std::optional<SegmentState> parse_segment_state(std::string_view word);
std::string_view upload_mode_word(UploadMode mode);
std::optional<UploadMode> parse_upload_mode(std::string_view word);

struct PinnedPart {
  std::uint32_t number = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::string sha256;
  std::string md5;

  bool operator==(const PinnedPart&) const = default;
};

struct AcceptedPart {
  std::uint32_t number = 0;
  std::string etag;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const AcceptedPart&) const = default;
};

struct MultipartRecord {
  std::string upload_id;
  double created_unix = 0;
  std::vector<AcceptedPart> accepted;

  bool operator==(const MultipartRecord&) const = default;
};

struct SegmentUpload {
  std::string name;  // empty until reserved
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string sha256;
  std::string md5;
  std::vector<PinnedPart> parts;
  std::optional<MultipartRecord> multipart;
  std::optional<std::string> object_etag;
  SegmentState state = SegmentState::Pinned;

  bool operator==(const SegmentUpload&) const = default;
};

// The retry keys are written last.
struct Obligation : RetryState {
  std::uint32_t version = kObligationVersion;
  std::string session_id;
  std::string source;  // the transcript path
  UploadMode mode = UploadMode::Full;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string total_sha256;
  std::uint64_t generation = 0;
  std::optional<std::string> reservation_id;
  double reserved_unix = 0;
  std::optional<std::uint64_t> extends;
  std::vector<SegmentRef> prefix_segments;
  std::optional<std::string> repair_of;
  std::vector<SegmentUpload> segments;
  SegmentState state = SegmentState::Pinned;
  double pinned_unix = 0;

  bool operator==(const Obligation&) const = default;
};

// A local_io fault for a transcript path that is not valid UTF-8, which no
// record can hold.
Status check_source_path(std::string_view source);

// The format reader alone: no version check.
[[nodiscard]] std::expected<Obligation, std::string> parse_obligation(std::string_view bytes);
// The pretty JSON text save_obligation writes, or a local_io fault naming a
// source path that is not valid UTF-8.
Result<std::string> encode_obligation(const Obligation& obligation);
// nullopt when absent, unreadable, malformed or not version 2.
std::optional<Obligation> read_obligation(const std::filesystem::path& staging_dir);
// Creates the directory (0777 less umask) and writes the record (0600).
Status save_obligation(const std::filesystem::path& staging_dir, const Obligation& obligation);
// Deletes upload.json; every failure is ignored.
void remove_obligation(const std::filesystem::path& staging_dir);

// The layout a successful commit declares: prefix, then the new segments.
std::vector<SegmentRef> committed_segments(const Obligation& obligation);

}  // namespace korvel
