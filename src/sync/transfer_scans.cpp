/*
 * Decides from the on-disk checkpoint and obligation records whether a transfer runs in this tick,
 * and tallies those records into a backlog. Both due tests share held_back: only a continuation
 * tick defers a record that is parked or whose retry time is still ahead, and each deferred
 * transfer is appended to the caller's waiting list. checkpoint_due also compares layout tags, so
 * a download record written for another layout never holds its job back. read_staged_transfer
 * walks the staging subdirectories and counts both record kinds through count_record.
 */
#include "sync/transfer_scans.hpp"

#include <algorithm>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "store/obligation.hpp"

namespace korvel {
namespace {

// Foreground and background ticks never hold back. For example, a continuation at now=100 with
// next_retry_unix=150 holds back; at now=200 it holds back only if parked.
bool held_back(TickOrigin origin, double now, bool parked, double next_retry_unix) {
  return origin == TickOrigin::Continuation && (parked || now < next_retry_unix);
}

// Counts one record into the backlog.
void count_record(StagingBacklog& backlog, double started, bool parked, double next_retry_unix) {
  ++backlog.objects;
  if (parked) ++backlog.parked;
  keep_earliest(backlog.oldest_unix, started);
  // A parked record has no pending retry, so only unparked records feed the earliest retry time.
  if (!parked) keep_earliest(backlog.next_retry_unix, next_retry_unix);
}

}  // namespace

bool obligation_due(const std::filesystem::path& staging_root, TickOrigin origin, double now,
                    std::vector<WaitingTransfer>& waiting, const SafeId& name) {
  std::optional<Obligation> obligation = read_obligation(staging_dir(staging_root, name));
  if (!obligation || !held_back(origin, now, obligation->parked, obligation->next_retry_unix)) return true;
  // The final true marks the entry as an upload.
  waiting.push_back(
      {name.str(), obligation->parked, obligation->next_retry_unix, obligation->last_fault, true});
  return false;
}

bool checkpoint_due(const std::filesystem::path& mirror_dir, TickOrigin origin, double now,
                    std::vector<WaitingTransfer>& waiting, const DownloadJob& job) {
  const std::filesystem::path dir = staging_dir(mirror_dir, job.session_id);
  std::optional<Checkpoint> checkpoint = read_checkpoint(dir);
  if (!checkpoint) return true;
  // Both tags go through the same normalisation before they are compared; a mismatch means the
  // record was written for another layout.
  if (normalize_etag(checkpoint->layout_etag) != normalize_etag(job.layout_tag)) {
    if (checkpoint->parked) {
      // A new snapshot deserves a fresh try; the last fault stays on record.
      checkpoint->parked = false;
      checkpoint->attempts = 0;
      checkpoint->next_retry_unix = 0;
      // The job runs now either way; its worker rewrites the record.
      (void)save_checkpoint(dir, *checkpoint);
    }
    // A record of another layout never holds the job back, parked or not, whatever the tick
    // origin.
    return true;
  }
  if (!held_back(origin, now, checkpoint->parked, checkpoint->next_retry_unix)) return true;
  // The final false marks the entry as a download.
  waiting.push_back(
      {job.session_id.str(), checkpoint->parked, checkpoint->next_retry_unix, checkpoint->last_fault, false});
  return false;
}

void withhold_undue_uploads(std::vector<LocalTranscript>& jobs, const std::filesystem::path& store_dir,
                            TickOrigin origin, double now, std::vector<WaitingTransfer>& withheld) {
  // erase_if keeps the survivors in their order; the predicate appends each removed job to
  // withheld, in job order.
  std::erase_if(jobs, [&](const LocalTranscript& job) {
    return !obligation_due(store_dir, origin, now, withheld, job.id);
  });
}

StagingBacklog read_staged_transfer(const std::filesystem::path& directory,
                                    const std::set<std::string>* only) {
  StagingBacklog backlog;
  std::error_code ec;
  // An unlistable root leaves ec set, so the loop never runs and an empty backlog is returned.
  std::filesystem::directory_iterator it(staging_root(directory), ec), end;
  // increment(ec) ends the walk at the first iteration error instead of throwing; the records
  // counted so far stay.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_directory follows symlinks, so a link to a directory counts; an entry whose status cannot
    // be read is skipped.
    if (!it->is_directory(entry_ec) || entry_ec) continue;  // links followed
    const std::string name = it->path().filename().string();
    // A null only counts every entry.
    if (only && !only->contains(name)) continue;
    // A record that cannot be read or used counts as no transfer: the
    // backlog reports the work a tick would take up.
    if (auto c = read_record_file(checkpoint_path(it->path()), parse_checkpoint))
      count_record(backlog, c->begun_unix > 0 ? c->begun_unix : c->updated_unix, c->parked,
                   c->next_retry_unix);
    // Each record kind counts separately, so a directory with both a download.json and an
    // upload.json adds 2 objects. An obligation's age is its pinned time, while the checkpoint
    // above falls back to updated_unix when begun_unix is not positive.
    if (auto o = read_record_file(obligation_path(it->path()), parse_obligation))
      count_record(backlog, o->pinned_unix, o->parked, o->next_retry_unix);
  }
  return backlog;
}

bool is_permanent_fault(std::string_view cls, const std::optional<std::string>& code) {
  // A fault without a code is never permanent, whatever its class.
  if (!code) return false;
  // Any class/code pair outside these four is not permanent.
  return (cls == "rpc" && *code == "client_too_old") || (cls == "storage" && *code == "range_invalid") ||
         (cls == "local_io" && (*code == "integrity_size" || *code == "integrity_sha"));
}

}  // namespace korvel
