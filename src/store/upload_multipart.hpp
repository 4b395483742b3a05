// One pinned segment stored as one S3 multipart upload: create, or resume
// with a paged ListParts that reconciles and adopts parts; the part
// workers; complete. A lost, expired or refused upload is replaced, at most
// three S3 uploads per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "store/obligation.hpp"
#include "store/part_buffers.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "store/transfer_settings.hpp"

namespace korvel {

struct [[nodiscard]] MultipartOutcome {
  enum class Kind { Uploaded, Paused, Abandoned };
  Kind kind = Kind::Uploaded;
  std::string text;  // Paused: the word; Abandoned: the message
};

// One part of a ListParts reply, its ETag normalised.
struct ListedPart {
  std::uint32_t number = 0;
  std::uint64_t size = 0;
  std::string etag;
};

inline constexpr std::uint64_t kMultipartThreshold = 8ull << 20;
// A lost upload older than this (seconds) counts as expired.
inline constexpr double kUploadExpirySecs = 69'120;
inline constexpr int kUploadsPerCall = 3;

// Stores segments[segment_index] of the obligation, changing and saving the
// obligation in place, its parts read into buffers of the pool; adds the accepted parts' lengths to
// bytes_sent.
Result<MultipartOutcome> upload_segment_multipart(const StoreClient& client, const StorageContext& context,
                                                  const std::string& bucket, const std::string& key,
                                                  const std::filesystem::path& transcript,
                                                  const std::filesystem::path& staging_dir,
                                                  Obligation& obligation, std::size_t segment_index,
                                                  const TransferSettings& settings, PartBuffers& buffers,
                                                  std::uint64_t& bytes_sent);

// One AbortMultipartUpload.
Status abort_multipart(const StoreClient& client, const std::string& bucket, const std::string& key,
                       const std::string& upload_id);

// Keeps the accepted parts the listing shows with the same number and size,
// then adopts listed parts that match a pinned part's number, length and
// MD5; the result is sorted by number.
void reconcile_accepted(SegmentUpload& segment, std::vector<ListedPart> listed);

// The CompleteMultipartUpload body, or Other "invalid multipart completion
// list" for an empty, unordered or out-of-range list.
Result<std::string> completion_body(const std::vector<AcceptedPart>& accepted);

// Whether the object under key holds exactly the segment's bytes, judged
// with the ETags of the accepted parts (fetch_object_digests).
Result<bool> segment_stored(const StorageContext& context, const std::string& bucket, const std::string& key,
                            const SegmentUpload& segment, const std::vector<AcceptedPart>& accepted);

// "expired_upload" for an upload created more than 69,120 s before now,
// else "no_such_upload".
std::string lost_upload_code(const SegmentUpload& segment, double now);

}  // namespace korvel
