// Which local transcripts to upload and which published snapshots to
// download, decided from a sync state alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/checkpoint.hpp"
#include "sync/sync_state.hpp"

namespace korvel {

// One of the user's own sessions whose transcript (or a verified mirror
// copy of it) lies on this machine.
struct LocalTranscript {
  SafeId id;
  std::filesystem::path path;
  std::optional<std::string> sha256{};  // only for a mirror copy
  std::uint64_t size = 0;
  double mtime = 0;

  bool operator==(const LocalTranscript&) const = default;
};

struct TransferPlan {
  std::vector<LocalTranscript> uploads;       // in input order
  std::vector<std::string> up_to_date_local;  // ids, in input order
  std::vector<DownloadJob> downloads;         // copies, in job order
  std::uint64_t up_to_date = 0;
};

// A local transcript is current when the state's upload of its id has the
// same size and mtime (and digest, when the transcript has one) and a job
// lists the id. A job whose session is being uploaded is dropped; a job is
// current when the state's object has its layout tag and a mirror file that
// names holds. Reads no file and never fails.
TransferPlan plan_transfers(const std::vector<LocalTranscript>& local, const std::vector<DownloadJob>& jobs,
                            const SyncState& state, const std::unordered_set<std::string>& names);

}  // namespace korvel
