/*
 * Keeps one JSON record per channel under purges/ for deletions still under way.
 * encode_purge_state and parse_purge_state convert between PurgeState and the stored text.
 * open_purge_record and remove_purge_record write or delete a record while holding the exclusive
 * lock on purges/. list_purge_records reads a directory without that lock. The lock is taken after
 * the directory is made and held across each read-then-write, so two writers of the same channel's
 * record cannot interleave.
 */
#include "admin/purge_records.hpp"

#include <cerrno>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// purges/ is shared by whoever runs deletions in this state home, so it
// takes the umask's permissions rather than the private 0700.
Status make_purges_dir() { return create_dir_all(purges_dir(), 0777); }

// The six fields as read, with the channel id still plain text; it becomes a SafeId only after
// parse_record has accepted every field.
struct RawPurgeState {
  std::string channel_id, name, workspace_id, bucket_id, started_at;
  std::uint64_t object_count = 0;
};

}  // namespace

std::string encode_purge_state(const PurgeState& state) {
  OrderedJson j;
  j["channel_id"] = state.channel_id.str();
  j["name"] = state.name;
  j["workspace_id"] = state.workspace_id;
  j["bucket_id"] = state.bucket_id;
  j["started_at"] = state.started_at;
  j["object_count"] = state.object_count;
  return json::dump_pretty(j);
}

std::expected<PurgeState, std::string> parse_purge_state(std::string_view bytes) {
  auto raw = parse_record(bytes, "PurgeState", [](StrictFields& f) {
    RawPurgeState r;
    r.channel_id = f.text("channel_id");
    r.name = f.text("name");
    r.workspace_id = f.text("workspace_id");
    r.bucket_id = f.text("bucket_id");
    r.started_at = f.text("started_at");
    r.object_count = f.integer<std::uint64_t>("object_count");
    return r;
  });
  if (!raw) return std::unexpected(raw.error());
  auto id = SafeId::parse(raw->channel_id);
  if (!id) return std::unexpected("invalid channel id");
  return PurgeState{*id,
                    std::move(raw->name),
                    std::move(raw->workspace_id),
                    std::move(raw->bucket_id),
                    std::move(raw->started_at),
                    raw->object_count};
}

Status open_purge_record(const PurgeState& state) {
  if (auto made = make_purges_dir(); !made) return made;
  auto lock = lock_file_exclusive(dir_lock_path(purges_dir()));
  if (!lock) return std::unexpected(lock.error());
  const auto path = purge_record_path(state.channel_id);
  PurgeState record = state;
  auto stored = read_file(path);
  if (stored) {
    // An earlier record that cannot be used is replaced by this one whole.
    auto earlier = parse_purge_state(*stored);
    // Every field but started_at comes from the new state. The stored start time survives only
    // when the stored record parses, names the same channel and its time is not later. For
    // example, a record started at T1 and a rerun at a later T2 writes the rerun's counts with T1;
    // a stored time later than T2 gives way to T2.
    if (earlier && earlier->channel_id == state.channel_id && earlier->started_at <= state.started_at)
      record.started_at = earlier->started_at;
  } else if (stored.error().errnum != ENOENT) {
    return std::unexpected(stored.error().error);
  }
  return write_file_atomic(path, encode_purge_state(record), 0600);
}

Status remove_purge_record(const SafeId& channel_id) {
  if (auto made = make_purges_dir(); !made) return made;
  auto lock = lock_file_exclusive(dir_lock_path(purges_dir()));
  if (!lock) return std::unexpected(lock.error());
  const auto path = purge_record_path(channel_id);
  std::error_code ec;
  // remove gives false with no error code when the file is already gone, which falls through to
  // the success below.
  if (std::filesystem::remove(path, ec)) {
    fsync_parent_dir(path);
    return {};
  }
  if (ec) return std::unexpected(io_error_to_error(ec));
  return {};
}

std::vector<PurgeState> list_purge_records(const std::filesystem::path& dir, std::string_view workspace_id,
                                           std::string_view name) {
  std::vector<PurgeState> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // An error from opening or advancing the iterator ends the walk quietly, keeping the records
  // found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const auto dot = file.rfind('.');
    // Only names with a non-leading final dot followed by exactly "json" are read: "x.json"
    // passes, while ".json" and "x.json.tmp" are skipped.
    if (dot == std::string::npos || dot == 0 || file.compare(dot + 1, std::string::npos, "json") != 0)
      continue;
    // A record that cannot be read or used is passed over: the listing
    // gives the readable ones only.
    auto record = read_record_file(it->path(), parse_purge_state);
    if (record && record->workspace_id == workspace_id && record->name == name)
      found.push_back(std::move(*record));
  }
  return found;
}

}  // namespace korvel
