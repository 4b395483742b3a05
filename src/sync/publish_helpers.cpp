/*
 * Supplies the building blocks of a session publication. These are the test of an upload record
 * against a transcript, the waiting staging lock, a verified copy of the transcript's published
 * prefix in materialize.bin, its hand-off into channel mirrors, and the engagement records.
 * copy_snapshot writes that copy while an in-order hash, and optionally a follower, read it back
 * through their own descriptors. check_snapshot_copy then compares the copy's size and digest and
 * deletes it on any mismatch; read_materialize_snapshot runs the two in that order.
 */
#include "sync/publish_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "store/staging.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Each step moves at most 1 MiB, which also bounds how long a cancel request waits; 2.5 MiB takes
// at least three steps.
constexpr std::size_t kCopyStep = 1 << 20;
constexpr std::chrono::milliseconds kStagingLockStep{100};
// With 100 ms between tries, a lock held elsewhere the whole time gets about 300 tries before the
// wait gives up.
constexpr std::chrono::seconds kStagingLockWait{30};

// A failed check removes the copy, so no later step can take it for the
// published bytes.
CommandError integrity_fault(const fs::path& copy, std::string message, std::string code) {
  std::error_code ignored;
  // A failure to remove is ignored; the fault being built is the one reported.
  fs::remove(copy, ignored);
  return CommandError::transfer(Fault{std::move(message), "local_io", std::move(code)});
}

// Copies the first size bytes of in to out, telling each reader how far
// the copy has come; false when in ends first. The copy runs beside the
// upload's part buffers: the kernel copies where it can, so it adds no
// buffer of its own to them.
Result<bool> copy_prefix(int in, int out, std::uint64_t size, const std::vector<InOrderReader*>& readers,
                         const std::atomic<bool>* cancel) {
  FileCopier copier;
  std::uint64_t done = 0;
  while (done < size) {
    // The cancel flag is read once before every step, so a step already under way completes first.
    if (cancel && cancel->load(std::memory_order_relaxed))
      return std::unexpected(CommandError::other("the copy was no longer wanted"));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kCopyStep));
    // A step may move fewer bytes than asked; the loop goes on until size is reached or the source
    // ends.
    const ssize_t n = copier.step(in, out, want);
    if (n < 0) return std::unexpected(errno_to_error());
    if (n == 0) return false;
    done += static_cast<std::uint64_t>(n);
    // Progress is the running total for part 0, the single part the readers were built with.
    for (InOrderReader* reader : readers) reader->progress(0, done);
  }
  return true;
}

UniqueFd open_for_reading(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

fs::path materialize_path(const fs::path& dir) { return dir / "materialize.bin"; }

bool upload_record_current(const LocalTranscript& job, const UploadState& record) {
  if (record.size != job.size) return false;
  if (!(record.mtime == job.mtime)) return false;  // NaN equals nothing
  if (job.sha256 && record.sha256 != job.sha256) return false;
  return true;
}

KnownLayout known_layout_of(const DownloadJob& view) {
  StoreLayout layout;
  layout.session_id = view.session_id.str();
  layout.generation = view.generation;
  layout.segments = view.segments;
  layout.total_size = view.total_size;
  layout.total_sha256 = view.total_sha256;
  layout.layout_sha256 = view.layout_sha256;
  layout.first_committed_unix = view.first_committed_unix;
  return KnownLayout{std::move(layout), view.layout_tag};
}

bool mirror_holds_snapshot(const fs::path& dir, const SyncState& state, const SafeId& session_id,
                           std::string_view layout_tag) {
  auto object = state.objects.find(object_key(session_id));
  // A missing object or a different tag fails before any file is examined; only the size is then
  // compared, never the digest.
  if (object == state.objects.end() || object->second.etag != layout_tag) return false;
  auto file = recorded_mirror_file(object->second);
  if (!file) return false;
  auto st = regular_file_stat(dir / *file, Follow::No);
  return st && st->size == object->second.size;
}

Result<std::optional<UniqueFd>> wait_staging_lock(const fs::path& dir, const StopCheck& stop_check,
                                                  const WaitClock& clock) {
  const auto started = clock.now();
  for (;;) {
    // An error from the lock attempt ends the wait at once, unlike a lock merely held elsewhere.
    auto lock = try_lock_named(dir);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return std::move(*lock);
    if (clock.now() - started >= kStagingLockWait) return std::optional<UniqueFd>{};
    // The stop check is asked only after a failed try, so a free lock is still taken while
    // stopping.
    if (stop_check && stop_check()) return std::optional<UniqueFd>{};
    clock.sleep(kStagingLockStep);
  }
}

Result<SnapshotCopy> copy_snapshot(const fs::path& dir, const fs::path& source, std::uint64_t size,
                                   StagedBytesSink* follower, const std::atomic<bool>* cancel) {
  if (auto made = create_dir_all(dir, 0777); !made) return std::unexpected(made.error());
  auto in = open_regular(source, O_RDONLY, 0, LastLink::Follow);
  if (!in) return std::unexpected(in.error().error);
  const fs::path copy = materialize_path(dir);
  // The source may be reached through a link, but the copy's own path may not end in one, and an
  // existing copy is truncated.
  auto out = open_regular(copy, O_WRONLY | O_CREAT | O_TRUNC, 0600, LastLink::Refuse);
  if (!out) return std::unexpected(out.error().error);

  // The copy is read back as it is written, from memory, beside the copying.
  InOrderHash hash(open_for_reading(copy), {size});
  std::optional<InOrderReader> follow;
  if (follower) {
    follower->restart();
    follow.emplace(open_for_reading(copy), std::vector<std::uint64_t>{size}, *follower);
    // A follower whose helper cannot start is dropped here, so it takes no bytes of this copy.
    if (!follow->start_helper()) follow.reset();
  }
  hash.start_helper();
  std::vector<InOrderReader*> readers;
  if (follow) readers.push_back(&*follow);
  auto whole = copy_prefix(in->get(), out->get(), size, readers, cancel);
  if (!whole) return std::unexpected(whole.error());
  // Ending short of size deletes the partial copy with an integrity fault; a cancel or I/O error
  // returns its own error instead.
  if (!*whole)
    return std::unexpected(
        integrity_fault(copy, source.string() + " is shorter than its published snapshot", "integrity_size"));
  hash.complete(0);
  if (follow) {
    follow->complete(0);
    follow->wind_down();
  }
  hash.wind_down();
  // The copy is flushed before its descriptor closes, which lets a later Move hand it on without
  // another flush.
  if (int err = durable_flush(out->get()); err != 0) return std::unexpected(io_error_to_error(err));
  out->reset();
  if (follow) (void)follow->finish();  // a reader that failed has taken fewer bytes
  auto hashed = hash.finish();
  if (!hashed) return std::unexpected(hashed.error());
  return SnapshotCopy{copy, hashed->first, std::move(hashed->second)};
}

Result<fs::path> check_snapshot_copy(const SnapshotCopy& copy, const fs::path& source, std::uint64_t size,
                                     const std::optional<std::string>& sha256) {
  // An absent expected digest fails as well, so a copy is passed on only against a known SHA-256.
  if (copy.size != size || !sha256 || copy.sha256 != *sha256)
    return std::unexpected(integrity_fault(
        copy.path, source.string() + " changed under its published snapshot", "integrity_sha"));
  return copy.path;
}

Result<fs::path> read_materialize_snapshot(const fs::path& dir, const fs::path& source, std::uint64_t size,
                                           const std::optional<std::string>& sha256,
                                           StagedBytesSink* follower) {
  auto copy = copy_snapshot(dir, source, size, follower);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return check_snapshot_copy(*copy, source, size, sha256);
}

Result<TranscriptScan> read_staged_snapshot_facts(const LinkedSession* row, const fs::path& path) {
  auto scan = read_session_facts(path, row ? std::string_view(row->client) : "unknown");
  if (!scan) return std::unexpected(with_context(scan.error(), "reading the staged snapshot"));
  return std::move(*scan);
}

const PassChannel* next_linking_channel(const std::vector<PassChannel>& channels, std::size_t& cursor,
                                        const SafeId& session_id) {
  while (cursor < channels.size()) {
    // The cursor moves past every channel examined, the matching one included, so the next call
    // resumes after it.
    const PassChannel& channel = channels[cursor++];
    // Only rows without unlinked_at count, so a channel listing the session only as unlinked is
    // skipped.
    for (const LinkedSession& row : channel.rows)
      if (row.id == session_id && !row.unlinked_at) return &channel;
  }
  return nullptr;
}

Result<fs::path> copy_materialized_snapshot(const fs::path& source, const fs::path& dir,
                                            SnapshotHandOff how) {
  const fs::path copy = materialize_path(dir);
  // The source is flushed already; a rename that fails (another file
  // system) leaves it in place for the copy.
  if (how == SnapshotHandOff::Move && ::rename(source.c_str(), copy.c_str()) == 0) return copy;
  if (std::error_code ec = copy_file_clone(source, copy, 0600)) return std::unexpected(io_error_to_error(ec));
  return copy;
}

void append_engagement_records(const LinkedSession& row, const PassChannel& channel,
                               const TranscriptScan& scan, std::uint64_t threshold, double now) {
  JsonlBatches records(engagement_log_path());
  for (const ToolAction& action : scan.actions) {
    // With threshold 3 and ordinals 1 to 5, only 4 and 5 are appended, so actions already counted
    // are not written again.
    if (action.ordinal <= threshold) continue;
    // A missing action time is written as JSON null rather than left out.
    Json record{{"at", action.at ? Json(*action.at) : Json(nullptr)},
                {"channel", channel.link.channel_name},
                {"channel_id", channel.link.channel_id.str()},
                {"client", row.client},
                {"event", "korvel_action"},
                {"kind", std::string(action_kind_word(action.kind))},
                {"ordinal", action.ordinal},
                {"prompted", action.prompted},
                {"record", action.record},
                {"session_id", row.vendor_session_id},
                {"tool", action.tool},
                {"ts", now}};
    // surface is added only when the action has one.
    if (action.surface) record["surface"] = *action.surface;
    records.add(std::move(record));
  }
  records.flush();
}

}  // namespace korvel
