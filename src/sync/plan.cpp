/*
 * Splits a sync's work into uploads and downloads using only the recorded sync state, the listed
 * jobs and the set of mirror file names present.
 */
#include "sync/plan.hpp"

namespace korvel {

TransferPlan plan_transfers(const std::vector<LocalTranscript>& local, const std::vector<DownloadJob>& jobs,
                            const SyncState& state, const std::unordered_set<std::string>& names) {
  // A local transcript counts as current only when some job lists its id, so a session that no job
  // shows yet is uploaded again.
  std::unordered_set<std::string_view> listed;
  listed.reserve(jobs.size());
  for (const DownloadJob& job : jobs) listed.insert(job.session_id);

  TransferPlan plan;
  std::unordered_set<std::string_view> uploading;
  for (const LocalTranscript& transcript : local) {
    auto upload = state.uploads.find(transcript.id.str());
    bool current = upload != state.uploads.end() && upload->second.size == transcript.size &&
                   upload->second.mtime == transcript.mtime &&
                   (!transcript.sha256 || upload->second.sha256 == transcript.sha256) &&
                   listed.contains(transcript.id);
    if (current) {
      plan.up_to_date_local.push_back(transcript.id.str());
    } else {
      plan.uploads.push_back(transcript);
      uploading.insert(transcript.id);
    }
  }

  for (const DownloadJob& job : jobs) {
    // A session that goes into this plan's uploads is never also downloaded by it.
    if (uploading.contains(job.session_id)) continue;
    auto object = state.objects.find(object_key(job.session_id));
    bool current = false;
    if (object != state.objects.end() && object->second.etag == job.layout_tag) {
      auto file = recorded_mirror_file(object->second);
      // A matching layout tag whose recorded file is not among names still downloads.
      current = file && names.contains(*file);
    }
    if (current)
      ++plan.up_to_date;
    else
      plan.downloads.push_back(job);
  }
  return plan;
}

}  // namespace korvel
