// The pieces of a publish job: the up-to-date test, the known layout of a
// followed session, the staging lock's wait, the verified copy of the
// published prefix (materialize.bin) and its facts, the channels that link
// a session, the copy into a channel mirror and the engagement records.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/rows.hpp"
#include "backend/transport.hpp"
#include "facts/transcript_scan.hpp"
#include "foundation/error.hpp"
#include "foundation/wait_clock.hpp"
#include "platform/fs.hpp"
#include "store/checkpoint.hpp"
#include "store/staging_hash.hpp"
#include "store/upload_driver.hpp"
#include "sync/plan.hpp"
#include "sync/reconcile.hpp"
#include "sync/sync_state.hpp"
#include "util/json.hpp"

namespace korvel {

// The record describes the transcript: same size, same mtime (neither
// less than the other, so NaN never matches) and, when the job carries a
// digest, the same digest.
bool upload_record_current(const LocalTranscript& job, const UploadState& record);

// The layout a channel view says the session has now, with its tag.
KnownLayout known_layout_of(const DownloadJob& view);

// Whether the channel mirror dir, whose sync state is state, holds the
// session's snapshot tagged layout_tag: the object has that tag and names a
// mirror file that is a regular file of the recorded size.
bool mirror_holds_snapshot(const std::filesystem::path& dir, const SyncState& state, const SafeId& session_id,
                           std::string_view layout_tag);

// Tries the staging directory's lock every 100 ms (on clock); none once 29
// whole seconds have passed or the stop check answers while it is held
// elsewhere. Opening creates the directory.
Result<std::optional<UniqueFd>> wait_staging_lock(const std::filesystem::path& dir,
                                                  const StopCheck& stop_check, const WaitClock& clock);

// Copies the first size bytes of source into <dir>/materialize.bin (0600,
// flushed) and checks them against size and sha256. A source that ends
// early: "{source} is shorter than its published snapshot" (local_io
// integrity_size); other bytes: "{source} changed under its published
// snapshot" (local_io integrity_sha); either removes the copy first.
// Gives the copy's path. The copy's bytes are hashed, and handed to the
// follower when there is one, on threads of their own as they are written,
// so that neither reads the copy again afterwards.
Result<std::filesystem::path> read_materialize_snapshot(const std::filesystem::path& dir,
                                                        const std::filesystem::path& source,
                                                        std::uint64_t size,
                                                        const std::optional<std::string>& sha256,
                                                        StagedBytesSink* follower = nullptr);

// <dir>/materialize.bin: where a verified copy of a published snapshot is
// made and handed on.
std::filesystem::path materialize_path(const std::filesystem::path& dir);

// A copy of a transcript's first bytes as copy_snapshot made it, and its
// size and SHA-256 as they were written.
struct SnapshotCopy {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

// The copying half of read_materialize_snapshot: the same copy, flushed,
// and the same fault for a source that ends early, but no check of the
// bytes against a snapshot yet. Once cancel holds true, it stops within a
// step of 1 MiB and fails.
Result<SnapshotCopy> copy_snapshot(const std::filesystem::path& dir, const std::filesystem::path& source,
                                   std::uint64_t size, StagedBytesSink* follower = nullptr,
                                   const std::atomic<bool>* cancel = nullptr);

// The checking half: the copy's path when it holds size bytes with that
// SHA-256, else removes it and gives the "changed under" fault.
Result<std::filesystem::path> check_snapshot_copy(const SnapshotCopy& copy,
                                                  const std::filesystem::path& source, std::uint64_t size,
                                                  const std::optional<std::string>& sha256);

// Scans the staged snapshot as a transcript of the row's client ("unknown"
// without a row); a failure is prefixed "reading the staged snapshot".
Result<TranscriptScan> read_staged_snapshot_facts(const LinkedSession* row,
                                                  const std::filesystem::path& path);

// The next channel from cursor on with an open row of the session; the
// cursor moves past it. None after the last.
const PassChannel* next_linking_channel(const std::vector<PassChannel>& channels, std::size_t& cursor,
                                        const SafeId& session_id);

// How a channel gets the verified copy: a copy of its own, or the copy
// itself when no channel after it needs one.
enum class SnapshotHandOff { Copy, Move };

// Copies source to <dir>/materialize.bin (a clone where possible) and
// gives that path. With Move, source is renamed there instead, where the
// file system allows it: no bytes are copied or flushed again.
Result<std::filesystem::path> copy_materialized_snapshot(const std::filesystem::path& source,
                                                         const std::filesystem::path& dir,
                                                         SnapshotHandOff how = SnapshotHandOff::Copy);

// Appends to engagement.jsonl one "korvel_action" record for each
// consultation of the scan numbered above threshold, in transcript order, a
// batch at a time.
void append_engagement_records(const LinkedSession& row, const PassChannel& channel,
                               const TranscriptScan& scan, std::uint64_t threshold, double now);

}  // namespace korvel
