#include "sync/publish_step.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <system_error>
#include <vector>

#include "backend/cooldown.hpp"
#include "backend/storage.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "store/staging.hpp"
#include "store/store_rpc.hpp"
#include "sync/manifest.hpp"
#include "sync/mirror_dir.hpp"
#include "sync/mirror_names.hpp"
#include "sync/publish_helpers.hpp"
#include "sync/retry.hpp"
#include "sync/sync_state.hpp"
#include "sync/transcript_follower.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSegmentSize = 64ull << 20;
constexpr std::size_t kPartWorkers = 4;

PublishOutcome deferred(std::string reason) { return {PublishOutcome::Deferred{std::move(reason)}}; }
PublishOutcome failed(CommandError error, bool unrecorded = false) {
  return {PublishOutcome::Failed{std::move(error), unrecorded}};
}

// A published snapshot as a channel's sync state records it.
struct PublishedSnapshot {
  std::string layout_tag;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  CommittedLayout layout;
};

std::optional<std::string> digest_or_none(const std::string& sha256) {
  return sha256.empty() ? std::nullopt : std::optional<std::string>(sha256);
}

// A driver failure: a refusal of access or of the publication itself waits
// for the join to judge the session's links; anything else counts as an
// attempt in upload.json.
PublishOutcome driver_failure(const fs::path& staging, CommandError error) {
  if (error.kind == ErrorKind::Denied || error.kind == ErrorKind::NotLoggedIn || is_pl005_fault(error))
    return failed(std::move(error), true);
  record_obligation_fault(staging, error);
  return failed(std::move(error));
}

// The state the job's work is done in; a publication that gets this far
// holds every lock below, released in reverse order.
struct Held {
  UniqueFd store;
  UniqueFd staging;
  UniqueFd slot;
  std::optional<SyncLock> sync;
};

class PublishJob {
 public:
  PublishJob(const PublishContext& context, const LocalTranscript& job)
      : ctx_(context), job_(job), staging_(staging_dir(context.store_dir, job.id)) {
    if (auto known = ctx_.known.find(job.id.str()); known != ctx_.known.end()) known_ = known->second;
    if (auto row = ctx_.rows.find(job.id.str()); row != ctx_.rows.end()) row_ = row->second;
    follower_.emplace(row_ ? std::string_view(row_->client) : "unknown");
  }

  PublishOutcome run() {
    if (ctx_.budget.spent()) return deferred("budget");
    if (active_cooldown(*ctx_.storage.state, now_unix())) return deferred("cooldown");

    auto store_id = store_lock_channel_id(ctx_.workspace_id);
    if (!store_id) return failed(std::move(store_id.error()));
    auto store_lock = lock_channel_shared_until(*store_id, ctx_.lock_wait_secs);
    if (!store_lock) return failed(std::move(store_lock.error()));
    if (!*store_lock) return deferred("channel_locked");
    held_.store = std::move(**store_lock);
    if (auto admitted = recheck_channel_admission(ctx_.store_ticket); !admitted)
      return failed(std::move(admitted.error()));

    auto staging_lock = wait_staging_lock(staging_, ctx_.stop_check, ctx_.clock);
    if (!staging_lock) return failed(std::move(staging_lock.error()));
    if (!*staging_lock) return deferred("locked");
    held_.staging = std::move(**staging_lock);

    const SyncState state = read_sync_state(sync_state_path(ctx_.store_dir)).value_or(SyncState{});
    if (auto entry = state.uploads.find(job_.id.str()); entry != state.uploads.end()) {
      recorded_ = entry->second;
      if (known_ && upload_record_current(job_, entry->second)) return place_current();
    }

    auto slot = take_transfer_slot();
    if (!slot) return failed(std::move(slot.error()));
    if (!*slot) return deferred("slots");
    held_.slot = std::move(**slot);

    start_early_copy();
    auto driven = drive();
    if (!driven) {
      drop_early_copy();
      return std::move(driven.error());
    }
    return finish(std::move(*driven));
  }

 private:
  // The published copy is made beside the upload, of the bytes the
  // transcript holds now: the upload mostly waits on the service, and a
  // publication usually commits exactly these bytes. finish() checks the
  // copy against the receipt and makes it again when they differ.
  void start_early_copy() {
    try {
      early_copy_ = std::async(std::launch::async, [this] {
        return copy_snapshot(staging_, job_.path, job_.size, &*follower_, &early_unwanted_);
      });
    } catch (const std::system_error&) {
      // No thread to spare: finish() copies after the upload.
    }
  }

  // The early copy once it is done, if one was started.
  std::optional<Result<SnapshotCopy>> take_early_copy() {
    if (!early_copy_.valid()) return std::nullopt;
    return early_copy_.get();
  }

  // Without a publication the early copy has no use: it stops, and goes.
  void drop_early_copy() {
    if (!early_copy_.valid()) return;
    early_unwanted_ = true;
    early_copy_.wait();
    std::error_code ignored;
    fs::remove(materialize_path(staging_), ignored);
  }

  // The checked copy of the receipt's snapshot: the early one when it holds
  // exactly those bytes, else a new one.
  Result<fs::path> published_copy(const PublishReceipt& receipt) {
    const std::optional<std::string> sha256 = digest_or_none(receipt.sha256);
    if (auto early = take_early_copy();
        early && *early && (*early)->size == receipt.committed_end && (*early)->sha256 == receipt.sha256)
      return check_snapshot_copy(**early, job_.path, receipt.committed_end, sha256);
    return read_materialize_snapshot(staging_, job_.path, receipt.committed_end, sha256, &*follower_);
  }

  TransferSettings settings() const {
    TransferSettings s;
    s.stop_check = ctx_.stop_check;
    s.upload_stop_check = ctx_.upload_stop_check;
    s.workers = kPartWorkers;
    s.segment_size = kSegmentSize;
    if (job_.sha256) {  // both or neither
      s.expected_size = job_.size;
      s.expected_sha256 = job_.sha256;
    }
    return s;
  }

  // The driver, with one more call after a Restart (fresh pins) or a
  // Conflict (the layout just read, no compaction).
  std::expected<PublishReceipt, PublishOutcome> drive() {
    const DriveTarget target{ctx_.bucket_id, ctx_.workspace_id.str(), job_.id.str(), job_.path, staging_};
    const TransferSettings s = settings();
    const DriveFn call =
        ctx_.driver ? ctx_.driver(job_) : [&](const std::optional<KnownLayout>& k, PinPolicy p) {
          return drive_obligation(ctx_.storage, ctx_.store, target, k, p, s);
        };
    std::optional<KnownLayout> known = known_;
    PinPolicy policy = PinPolicy::Normal;
    for (bool retried = false;; retried = true) {
      auto outcome = call(known, policy);
      if (!outcome) return std::unexpected(driver_failure(staging_, std::move(outcome.error())));
      if (auto* published = std::get_if<DrivePublished>(&*outcome)) return std::move(published->receipt);
      if (auto* stopped = std::get_if<DriveStopped>(&*outcome))
        return std::unexpected(
            PublishOutcome{PublishOutcome::Incomplete{stopped->reason, stopped->bytes_sent}});
      if (auto* restart = std::get_if<DriveRestart>(&*outcome)) {
        if (retried) return std::unexpected(failed(CommandError::other(restart->message)));
        policy = PinPolicy::Fresh;
        continue;
      }
      const auto& conflict = std::get<DriveConflict>(*outcome);
      if (retried) return std::unexpected(failed(CommandError::other(conflict.message)));
      // A verified snapshot cannot follow a layout that moved under it.
      if (job_.sha256)
        return std::unexpected(
            failed(CommandError::transfer(Fault{conflict.message, "rpc", "generation_conflict"})));
      auto layout = fetch_store_layout(ctx_.storage, ctx_.workspace_id.str(), job_.id.str());
      if (!layout) return std::unexpected(driver_failure(staging_, std::move(layout.error())));
      known.reset();
      if (*layout) {
        std::string tag =
            layout_tag((*layout)->generation, (*layout)->committed_us, (*layout)->layout_sha256);
        known = KnownLayout{std::move(**layout), std::move(tag)};
      }
      policy = PinPolicy::NoCompaction;
    }
  }

  // Deletes superseded store keys when their time has come; gives the
  // store entry's next reclaim time.
  double reclaim(const PublishReceipt& receipt, std::optional<ReclaimReport>& report) {
    const double now = now_unix();
    double due = recorded_ ? recorded_->reclaim_due_unix : 0;
    if ((receipt.superseded || (receipt.not_an_append && known_)) && due == 0) due = now;
    if (due <= 0 || now < due) return due;
    auto reclaimed = reclaim_store_keys(ctx_.storage, ctx_.bucket_id, ctx_.workspace_id.str(), job_.id.str(),
                                        &ctx_.stop_check);
    if (!reclaimed) {
      report = ReclaimReport{
          {"could not ask what may be deleted for " + job_.id.str() + ": " + reclaimed.error().text()},
          0,
          now + kReclaimRetrySecs};
    } else {
      report = ReclaimReport{std::move(reclaimed->failures), reclaimed->deleted, reclaimed->next_due_unix};
    }
    return report->next_due_unix;
  }

  PublishOutcome finish(PublishReceipt receipt) {
    PublishOutcome::Published published;
    const double due = reclaim(receipt, published.reclaim);

    // The copy's facts are scanned while it is written.
    auto copy = scanned_copy(published_copy(receipt), receipt.committed_end);
    if (auto failure = enter_publish_section()) return std::move(*failure);
    if (!copy) {
      published.warnings.push_back({"", "materialize", std::move(copy.error())});
    } else {
      published.scan = std::move(copy->second);
      const PublishedSnapshot snapshot{receipt.layout_tag, receipt.size, digest_or_none(receipt.sha256),
                                       receipt.layout};
      place_into(linking_channels(), snapshot, copy->first, *published.scan, published.warnings);
    }

    SyncState state = read_sync_state(sync_state_path(ctx_.store_dir)).value_or(SyncState{});
    state.uploads[job_.id.str()] = UploadState{
        receipt.size, job_.mtime, receipt.layout_tag, digest_or_none(receipt.sha256), receipt.layout, due};
    state.version = kSyncStateVersion;
    if (auto written = write_sync_state(sync_state_path(ctx_.store_dir), state); !written)
      published.warnings.push_back({"", "publish", std::move(written.error())});
    published.receipt = std::move(receipt);
    return {std::move(published)};
  }

  // The store holds this transcript already. A channel that links the
  // session but lacks the published snapshot in its mirror (it was joined
  // after the publication) gets it from the transcript, checked against
  // the snapshot's size and digest, as after a publication: the channel
  // sync never downloads the machine's own current sessions.
  PublishOutcome place_current() {
    const StoreLayout& layout = known_->layout;
    const PublishedSnapshot snapshot{known_->tag, layout.total_size, digest_or_none(layout.total_sha256),
                                     CommittedLayout{layout.generation, layout.segments}};
    std::vector<const PassChannel*> lacking;
    for (const PassChannel* channel : linking_channels())
      if (!mirror_holds_snapshot(channel->mirror_dir,
                                 read_sync_state(sync_state_path(channel->mirror_dir)).value_or(SyncState{}),
                                 job_.id, snapshot.layout_tag))
        lacking.push_back(channel);
    PublishOutcome::UpToDate placed;
    if (lacking.empty()) return {std::move(placed)};

    auto copy = scanned_copy(
        read_materialize_snapshot(staging_, job_.path, snapshot.size, snapshot.sha256, &*follower_),
        snapshot.size);
    if (!copy) {
      for (const PassChannel* channel : lacking)
        placed.warnings.push_back({channel->link.channel_id.str(), "materialize", copy.error()});
      return {std::move(placed)};
    }
    if (auto failure = enter_publish_section()) {
      std::error_code ignored;
      fs::remove(copy->first, ignored);
      return std::move(*failure);
    }
    place_into(lacking, snapshot, copy->first, copy->second, placed.warnings);
    return {std::move(placed)};
  }

  // The checked copy with the facts of its bytes, or why there is none.
  Result<std::pair<fs::path, TranscriptScan>> scanned_copy(Result<fs::path> copied, std::uint64_t size) {
    if (!copied) return std::unexpected(std::move(copied.error()));
    auto scan = follower_->taken() == size ? Result<TranscriptScan>(follower_->finish())
                                           : read_staged_snapshot_facts(row_, *copied);
    if (!scan) return std::unexpected(std::move(scan.error()));
    return std::pair{std::move(*copied), std::move(*scan)};
  }

  // Enters the "sync publish" section, which stays held until the job
  // ends; a failure to enter it, or a refused admission, is the job's.
  std::optional<PublishOutcome> enter_publish_section() {
    // The machine sync lock is never awaited while the store lock is held.
    held_.store.reset();
    auto sync = acquire_sync_lock("sync publish", ctx_.sync_lock_wait_secs, ctx_.clock);
    if (!sync) return failed(with_context(sync.error(), "publish"));
    held_.sync = std::move(*sync);
    if (auto admitted = recheck_channel_admission(ctx_.store_ticket); !admitted)
      return failed(std::move(admitted.error()));
    return std::nullopt;
  }

  // The channels that link the session, in pass order.
  std::vector<const PassChannel*> linking_channels() const {
    std::vector<const PassChannel*> linking;
    std::size_t cursor = 0;
    while (const PassChannel* channel = next_linking_channel(ctx_.channels, cursor, job_.id))
      linking.push_back(channel);
    return linking;
  }

  // Places the checked copy into each channel's mirror, then removes it.
  void place_into(const std::vector<const PassChannel*>& channels, const PublishedSnapshot& snapshot,
                  const fs::path& copy, const TranscriptScan& scan, std::vector<PublishWarning>& warnings) {
    auto [facts, name] = mirror_file_name(scan.facts, row_, job_.id.str());
    // The last channel takes the copy itself: it is removed after the
    // channels anyway.
    for (std::size_t i = 0; i < channels.size(); ++i)
      materialize(*channels[i], snapshot, copy, scan, facts, name, warnings,
                  i + 1 == channels.size() ? SnapshotHandOff::Move : SnapshotHandOff::Copy);
    std::error_code ignored;
    fs::remove(copy, ignored);
  }

  // Places the verified copy into one channel's mirror and records it
  // there; every failure is a warning and the next channel still runs.
  void materialize(const PassChannel& channel, const PublishedSnapshot& published, const fs::path& snapshot,
                   const TranscriptScan& scan, const SessionFacts& facts, const std::string& name,
                   std::vector<PublishWarning>& warnings, SnapshotHandOff hand_off) {
    const std::string& channel_id = channel.link.channel_id.str();
    auto warn = [&](std::string stage, CommandError error) {
      warnings.push_back({channel_id, std::move(stage), std::move(error)});
    };
    if (channel.ticket) {
      if (auto admitted = recheck_channel_admission(*channel.ticket); !admitted)
        return warn("materialize", std::move(admitted.error()));
    }
    auto lock = lock_channel_shared_until(channel.link.channel_id, ctx_.lock_wait_secs);
    if (!lock) return warn("materialize", std::move(lock.error()));
    if (!*lock)
      return warn("materialize", CommandError::api("the channel stayed exclusively held at publication"));

    const fs::path& dir = channel.mirror_dir;
    if (auto writable = writable_mirror_dir(dir); !writable)
      return warn("materialize", std::move(writable.error()));
    const std::string key = object_key(job_.id);
    SyncState state = read_sync_state(sync_state_path(dir)).value_or(SyncState{});
    std::optional<ObjectState> previous;
    if (auto it = state.objects.find(key); it != state.objects.end()) previous = it->second;

    const fs::path staging = staging_dir(dir, job_.id);
    if (auto made = create_dir_all(staging, 0777); !made) return warn("materialize", std::move(made.error()));
    auto copy = copy_materialized_snapshot(snapshot, staging, hand_off);
    if (!copy) return warn("materialize", std::move(copy.error()));
    if (auto promoted =
            promote_staged_file(*copy, dir, name, previous ? recorded_mirror_file(*previous) : std::nullopt);
        !promoted)
      return warn("materialize", std::move(promoted.error()));
    ::rmdir(staging.c_str());  // only when empty: a download's records there stay

    const double now = now_unix();
    state.objects[key] = ObjectState{
        published.layout_tag, published.size, published.sha256, published.layout, name, facts, now};
    if (row_) {
      const std::uint64_t threshold = previous && previous->facts ? previous->facts->korvel_actions : 0;
      append_engagement_records(*row_, channel, scan, threshold, now);
    }
    state.version = kSyncStateVersion;
    Json manifest = build_channel_manifest(channel.link, channel.rows, dir, state);
    if (auto stamped = stamp_channel_json(dir, sync_state_path(dir), state, std::move(manifest), false, now);
        !stamped)
      warn("publish", std::move(stamped.error()));
  }

  const PublishContext& ctx_;
  const LocalTranscript& job_;
  const fs::path staging_;
  std::optional<KnownLayout> known_;
  const LinkedSession* row_ = nullptr;
  std::optional<UploadState> recorded_;
  Held held_;
  std::optional<TranscriptFollower> follower_;  // set with row_
  std::atomic<bool> early_unwanted_{false};
  // Last: joined before the follower and the locks go.
  std::future<Result<SnapshotCopy>> early_copy_;
};

}  // namespace

std::string_view PublishOutcome::word() const {
  static constexpr std::string_view kWords[] = {"published", "incomplete", "deferred", "up_to_date",
                                                "failed"};
  return kWords[value.index()];
}

const std::vector<PublishWarning>* PublishOutcome::warnings() const {
  if (const auto* published = std::get_if<Published>(&value)) return &published->warnings;
  if (const auto* current = std::get_if<UpToDate>(&value)) return &current->warnings;
  return nullptr;
}

std::uint64_t PublishOutcome::client_bytes() const {
  if (const auto* published = std::get_if<Published>(&value)) return published->receipt.bytes_sent;
  if (const auto* incomplete = std::get_if<Incomplete>(&value)) return incomplete->bytes_sent;
  return 0;
}

PublishOutcome publish_session_step(const PublishContext& context, const LocalTranscript& job) {
  return PublishJob(context, job).run();
}

}  // namespace korvel
