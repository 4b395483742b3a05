#include "sync/publish_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "store/staging.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyStep = 1 << 20;
constexpr std::chrono::milliseconds kStagingLockStep{100};
constexpr std::chrono::seconds kStagingLockWait{30};

fs::path materialize_path(const fs::path& dir) { return dir / "materialize.bin"; }

// A failed check removes the copy, so no later step can take it for the
// published bytes.
CommandError integrity_fault(const fs::path& copy, std::string message, std::string code) {
  std::error_code ignored;
  fs::remove(copy, ignored);
  return CommandError::transfer(Fault{std::move(message), "local_io", std::move(code)});
}

// Copies the first size bytes of in to out; false when in ends first.
Result<bool> copy_prefix(int in, int out, std::uint64_t size) {
  std::string buffer(kCopyStep, '\0');
  std::uint64_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyStep));
    ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_to_error());
    if (n == 0) return false;
    if (int err = write_all(out, std::string_view(buffer).substr(0, static_cast<std::size_t>(n))))
      return std::unexpected(io_error_to_error(err));
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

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

Result<std::optional<UniqueFd>> wait_staging_lock(const fs::path& dir, const StopCheck& stop_check,
                                                  const WaitClock& clock) {
  const auto started = clock.now();
  for (;;) {
    auto lock = try_lock_named(dir);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return std::move(*lock);
    if (clock.now() - started >= kStagingLockWait) return std::optional<UniqueFd>{};
    if (stop_check && stop_check()) return std::optional<UniqueFd>{};
    clock.sleep(kStagingLockStep);
  }
}

Result<fs::path> read_materialize_snapshot(const fs::path& dir, const fs::path& source, std::uint64_t size,
                                           const std::optional<std::string>& sha256) {
  if (auto made = create_dir_all(dir, 0777); !made) return std::unexpected(made.error());
  auto in = open_regular(source, O_RDONLY, 0, LastLink::Follow);
  if (!in) return std::unexpected(in.error().error);
  const fs::path copy = materialize_path(dir);
  auto out = open_regular(copy, O_WRONLY | O_CREAT | O_TRUNC, 0600, LastLink::Refuse);
  if (!out) return std::unexpected(out.error().error);
  auto whole = copy_prefix(in->get(), out->get(), size);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole)
    return std::unexpected(
        integrity_fault(copy, source.string() + " is shorter than its published snapshot", "integrity_size"));
  if (int err = durable_flush(out->get()); err != 0) return std::unexpected(io_error_to_error(err));
  out->reset();
  auto hashed = file_sha256(copy);
  if (!hashed) return std::unexpected(hashed.error());
  if (hashed->first != size || !sha256 || hashed->second != *sha256)
    return std::unexpected(
        integrity_fault(copy, source.string() + " changed under its published snapshot", "integrity_sha"));
  return copy;
}

Result<TranscriptScan> read_staged_snapshot_facts(const LinkedSession* row, const fs::path& path) {
  auto scan = read_session_facts(path, row ? std::string_view(row->client) : "unknown");
  if (!scan) return std::unexpected(with_context(scan.error(), "reading the staged snapshot"));
  return std::move(*scan);
}

const PassChannel* next_linking_channel(const std::vector<PassChannel>& channels, std::size_t& cursor,
                                        const SafeId& session_id) {
  while (cursor < channels.size()) {
    const PassChannel& channel = channels[cursor++];
    for (const LinkedSession& row : channel.rows)
      if (row.id == session_id && !row.unlinked_at) return &channel;
  }
  return nullptr;
}

Result<fs::path> copy_materialized_snapshot(const fs::path& source, const fs::path& dir) {
  const fs::path copy = materialize_path(dir);
  if (std::error_code ec = copy_file_clone(source, copy)) return std::unexpected(io_error_to_error(ec));
  return copy;
}

std::vector<Json> engagement_records(const LinkedSession& row, const PassChannel& channel,
                                     const TranscriptScan& scan, std::uint64_t threshold, double now) {
  std::vector<Json> records;
  for (const ToolAction& action : scan.actions) {
    if (action.ordinal <= threshold) continue;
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
    if (action.surface) record["surface"] = *action.surface;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace korvel
