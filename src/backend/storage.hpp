// Calls on the storage service's object interface: ranged reads, the
// stored-bytes check, uploads over the upload transport, deletions by
// prefix, the reclaim of superseded store keys, and the reading of refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "backend/object_stream.hpp"
#include "backend/transport.hpp"
#include "foundation/error.hpp"

namespace korvel {

enum class StorageErrorKind { AlreadyExists, Denied, Unauthorized, NotFound, Other };

// A refused answer's kind; a body {"statusCode": ...} overrides the status.
StorageErrorKind classify_storage_error(std::uint16_t status, std::string_view body);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;              // inclusive
  std::optional<std::uint64_t> total;  // absent for "*"
  bool operator==(const ContentRange&) const = default;
};

// "bytes a-b/total" or "bytes a-b/*"; nullopt when malformed.
std::optional<ContentRange> parse_content_range(std::string_view value);

struct ObjectResponse {
  std::uint16_t status = 0;         // below 300
  std::optional<std::string> etag;  // normalized; absent when missing or empty
  std::optional<ContentRange> content_range;
  std::optional<std::uint64_t> content_length;
  ObjectBody body;
};

// GET {base}/storage/v1/object/{bucket}/{key}. "Range: bytes={start}-"
// when start > 0 or a validator is given; "If-Range" with the quoted
// validator when given. A 206 continues at start, a 200 is the whole object.
Result<ObjectResponse> get_object(const StorageContext& context, std::string_view bucket,
                                  std::string_view key, std::uint64_t start,
                                  const std::optional<std::string>& validator);

// What fetch_object_digests compares the stored object with.
struct SegmentDigest {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string sha256;  // lower-case hex
  std::string md5;
};

// Whether the object under key holds exactly the segment's bytes: a one-byte
// probe for ETag and size, then the MD5 and multipart ETags (of the accepted
// parts' ETags, in order), and only then a full SHA-256 read. false when the
// object is missing.
Result<bool> fetch_object_digests(const StorageContext& context, std::string_view bucket,
                                  std::string_view key, const SegmentDigest& segment,
                                  std::span<const std::string> accepted_part_etags);

struct Uploaded {};
struct UploadStopped {
  std::string reason;
};
struct AlreadyExists {};
struct UploadRefused {
  std::string message;
  ApiCause cause;
};
using UploadOutcome = std::variant<Uploaded, UploadStopped, AlreadyExists, UploadRefused>;

// POST {base}/storage/v1/object/{bucket}/{key} over the upload transport,
// without upsert: an existing object is AlreadyExists.
Result<UploadOutcome> upload_object(const StorageContext& context, std::string_view bucket,
                                    std::string_view key, std::shared_ptr<const std::string> body,
                                    const TransportLimits& limits, const StopCheck* stop_check);

// DELETE {base}/storage/v1/object/{bucket} with {"prefixes": [...]}; the
// number of objects the service reports deleted. An empty bucket id or an
// empty name among the prefixes is refused (Api) before anything is sent.
Result<std::uint64_t> delete_objects_by_prefix(ApiClient& client, std::string_view bucket,
                                               const std::vector<std::string>& prefixes);

struct ReclaimOutcome {
  std::vector<std::string> failures;
  std::uint64_t deleted = 0;
  double next_due_unix = 0;
};

inline constexpr int kReclaimPageLimit = 16;
// When the reclaimable keys could not be asked for, the next try is due
// this long after.
inline constexpr double kReclaimRetrySecs = 3600;

// Pages korvel_store_reclaimable for the session and deletes each key;
// an error only when the first page cannot be asked for.
Result<ReclaimOutcome> reclaim_store_keys(const StorageContext& context, std::string_view bucket,
                                          std::string_view workspace_id, std::string_view session_id,
                                          const StopCheck* stop_check);

// "{base}/storage/v1/object/{bucket}/{key}" with bucket and each key
// segment percent-encoded.
std::string object_url(std::string_view base_url, std::string_view bucket, std::string_view key);

}  // namespace korvel
