// A doorway's own image record: written at start, or owed and retried from
// the upkeep on a doubling delay until it is written.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "doorway/registry.hpp"

namespace korvel {

inline constexpr double kOwedImageFirstDelaySecs = 5;
inline constexpr double kOwedImageMaxDelaySecs = 300;

// An image record not written yet, and when to try again (monotonic).
struct OwedImageRecord {
  ImageRecord record;
  std::string error;
  double retry_at = 0;
  double delay = kOwedImageFirstDelaySecs;
};

struct ImageEvidence {
  std::optional<std::filesystem::path> record_path{};  // once our record is written
  std::optional<OwedImageRecord> owed{};
  // Whether the record is in place: written and nothing owed.
  bool in_place() const { return record_path && !owed; }
};

using ImageRecordWriter = std::function<Status(const ImageRecord&)>;

// Writes the record now, or owes it (first retry kOwedImageFirstDelaySecs
// after now) with the reason it could not be written.
void settle_image_record(ImageEvidence& evidence, const ImageRecord& record,
                         const std::optional<std::string>& unwritable_reason, double now,
                         const ImageRecordWriter& write = write_own_image_record);
// When a record is owed and its time has come: writes it, or doubles the
// delay (at most kOwedImageMaxDelaySecs) and keeps it owed. True when written.
bool retry_owed_image_record(ImageEvidence& evidence, double now,
                             const ImageRecordWriter& write = write_own_image_record);
// Removes our record file, if we wrote one; errors ignored.
void remove_own_image_record(ImageEvidence& evidence);

}  // namespace korvel
