// The rules that read staged transfer records: which transfers a tick
// attempts now, the backlog of a staging directory, and which faults park
// a transfer for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fault_record.hpp"
#include "store/checkpoint.hpp"
#include "sync/plan.hpp"

namespace korvel {

// How a tick was started. Only a continuation holds back transfers that
// wait for their retry time or are parked.
enum class TickOrigin { Foreground = 0, Background = 1, Continuation = 2 };

// A transfer held back by a due test.
struct WaitingTransfer {
  std::string name;  // the session id
  bool parked = false;
  double next_retry_unix = 0;
  std::optional<FaultRecord> last_fault;
  bool upload = true;
};

// The summary of one staging directory; times are 0 when none.
struct StagingBacklog {
  std::uint64_t objects = 0;
  std::uint64_t parked = 0;
  double oldest_unix = 0;
  double next_retry_unix = 0;

  bool operator==(const StagingBacklog&) const = default;
};

// The upload of `name` is due unless the tick is a continuation and its
// upload.json under <staging_root>/.staging is parked or not yet due; then
// it is appended to waiting. An unreadable record is due.
bool obligation_due(const std::filesystem::path& staging_root, TickOrigin origin, double now,
                    std::vector<WaitingTransfer>& waiting, const SafeId& name);

// The download of the job is due unless the tick is a continuation and its
// download.json for the same layout tag is parked or not yet due (then it
// is appended to waiting). A parked checkpoint of another layout tag is
// unparked on disk (attempts and retry time cleared) in any tick.
bool checkpoint_due(const std::filesystem::path& mirror_dir, TickOrigin origin, double now,
                    std::vector<WaitingTransfer>& waiting, const DownloadJob& job);

// Keeps, in order, the jobs whose upload is due under store_dir; the
// waiting ones go to withheld.
void withhold_undue_uploads(std::vector<LocalTranscript>& jobs, const std::filesystem::path& store_dir,
                            TickOrigin origin, double now, std::vector<WaitingTransfer>& withheld);

// Counts the download.json and upload.json records under <directory>/.staging
// (only the entries named in `only`, when given). Never fails: what cannot
// be listed or read is skipped.
StagingBacklog read_staged_transfer(const std::filesystem::path& directory,
                                    const std::set<std::string>* only);

// True for rpc/client_too_old, storage/range_invalid and
// local_io/integrity_size and integrity_sha; false without a code.
bool is_permanent_fault(std::string_view cls, const std::optional<std::string>& code);

}  // namespace korvel
