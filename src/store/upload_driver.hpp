// The upload driver: publishes one session's transcript to its workspace
// store, or resumes a publication left unfinished in upload.json. Load,
// resume test, pin, reserve, upload each segment (one storage POST under
// 8 MiB, else S3 multipart), commit, remove upload.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "store/layout.hpp"
#include "store/obligation.hpp"
#include "store/pinning.hpp"
#include "store/s3_replies.hpp"
#include "store/store_client.hpp"
#include "store/transfer_settings.hpp"

namespace korvel {

// The session's current layout in the store with its layout tag.
struct KnownLayout {
  StoreLayout layout;
  std::string tag;
};

struct PublishReceipt {
  std::string layout_tag;
  std::string sha256;
  std::uint64_t size = 0;
  CommittedLayout layout;
  std::uint64_t bytes_sent = 0;
  std::uint64_t committed_end = 0;
  bool superseded = false;
  bool not_an_append = false;
};

// The layout in the store now covers the transcript as pinned.
struct DrivePublished {
  PublishReceipt receipt;
};
// Stopped before a segment or inside an upload; upload.json holds the progress.
struct DriveStopped {
  std::string reason;
  std::uint64_t bytes_sent = 0;
};
// The obligation was given up: call again with PinPolicy::Fresh.
struct DriveRestart {
  std::string message;
};
// The layout changed under this upload: fetch it and call again with
// PinPolicy::NoCompaction.
struct DriveConflict {
  std::string message;
};
using DriveOutcome = std::variant<DrivePublished, DriveStopped, DriveRestart, DriveConflict>;

struct DriveTarget {
  std::string bucket;
  std::string workspace_id;
  std::string session_id;
  std::filesystem::path transcript;
  std::filesystem::path staging_dir;
};

Result<DriveOutcome> drive_obligation(const StorageContext& context, const StoreClient& client,
                                      const DriveTarget& target, const std::optional<KnownLayout>& known,
                                      PinPolicy policy, const TransferSettings& settings);

// Aborts the open S3 upload of every segment not yet uploaded; failures
// are ignored and the record is left as it is.
void abort_segment_uploads(const StoreClient& client, const std::string& bucket,
                           const Obligation& obligation);

// abort_segment_uploads, then releases the reservation if there is one
// (its result ignored). upload.json is not touched.
void abandon_reservation(const StorageContext& context, const StoreClient& client, const DriveTarget& target,
                         const Obligation& obligation);

// Gives the obligation up: aborts, releases, deletes upload.json, Restart.
[[nodiscard]] DriveOutcome retire_obligation(const StorageContext& context, const StoreClient& client,
                                             const DriveTarget& target, const Obligation& obligation,
                                             std::string message);

// The store refused a write inside the reservation; text and cause are
// the refusal's.
Result<DriveOutcome> reservation_write_refused(const StorageContext& context, const StoreClient& client,
                                               const DriveTarget& target, Obligation& obligation,
                                               const std::string& text, const ApiCause& cause);

// The record names the same transcript: paths equal component by
// component, so repeated or trailing separators make no difference.
bool same_source(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel
