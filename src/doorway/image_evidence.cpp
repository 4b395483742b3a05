/*
 * Keeps track of whether this process's image record file is written. settle_image_record is
 * called once with the record. It either writes the record and remembers the path, or stores it as
 * owed with the error and a first retry five seconds later. retry_owed_image_record is then polled
 * with a monotonic clock and rewrites on a doubling delay. The writer is passed in as a function.
 */
#include "doorway/image_evidence.hpp"

#include <algorithm>
#include <system_error>

#include "foundation/state_paths.hpp"

namespace korvel {

void settle_image_record(ImageEvidence& evidence, const ImageRecord& record,
                         const std::optional<std::string>& unwritable_reason, double now,
                         const ImageRecordWriter& write) {
  std::string error;
  // When a reason is already known, no write is tried and the record is owed straight away.
  if (unwritable_reason) {
    error = *unwritable_reason;
  } else if (auto written = write(record); written) {
    // A successful write clears any earlier debt.
    evidence.record_path = image_record_path(record.pid);
    evidence.owed.reset();
    return;
  } else {
    error = written.error().text();
  }
  evidence.owed =
      OwedImageRecord{record, std::move(error), now + kOwedImageFirstDelaySecs, kOwedImageFirstDelaySecs};
}

bool retry_owed_image_record(ImageEvidence& evidence, double now, const ImageRecordWriter& write) {
  if (!evidence.owed || now < evidence.owed->retry_at) return false;
  OwedImageRecord& owed = *evidence.owed;
  if (auto written = write(owed.record); !written) {
    owed.error = written.error().text();
    // The delays run 5, 10, 20, 40, 80, 160, and then 300, where 320 is capped.
    owed.delay = std::min(owed.delay * 2, kOwedImageMaxDelaySecs);
    owed.retry_at = now + owed.delay;
    return false;
  }
  // An earlier record_path is kept as is.
  if (!evidence.record_path) evidence.record_path = image_record_path(owed.record.pid);
  evidence.owed.reset();
  return true;
}

void remove_own_image_record(ImageEvidence& evidence) {
  if (!evidence.record_path) return;
  std::error_code ec;
  // The error_code overload keeps a missing or unremovable file from throwing. Clearing the path
  // makes a second call do nothing.
  std::filesystem::remove(*evidence.record_path, ec);
  evidence.record_path.reset();
}

}  // namespace korvel
