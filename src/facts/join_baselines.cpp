/*
 * Walks the JSON join files in the sessions directory while holding its lock, and rewrites each
 * file whose record for one channel a given rule changes. capture_join_baselines,
 * mark_channel_joins_gone and mark_channel_joins_left each pass such a rule to walk_join_files.
 * walk_join_files reads each file, finds the channel's record, lets the rule edit it, and writes
 * the file back atomically when the rule returns true. head_of derives a baseline from the
 * channel's mirrored entries, leaving out the join file's own session.
 */
#include "facts/join_baselines.hpp"

#include <filesystem>
#include <system_error>

#include "facts/channel_entries.hpp"
#include "facts/session_joins.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// "x.json" but not ".json": the text after the last '.' is "json" and that
// '.' does not open the name.
bool has_json_extension(const std::string& name) {
  // The text from dot+1 to the end must equal "json" exactly, so "a.json" passes while "a.jsonl",
  // "a.json.bak" and ".json" do not.
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// Rewrites every join file holding a record of channel_id for which change
// returns true. change gets the whole file and the channel's record. The id
// is only compared with record keys.
template <typename Change>
Result<std::size_t> walk_join_files(std::string_view channel_id, Change change) {
  // The lock result stays alive for the whole walk, and failing to take it returns that error
  // before any file is touched. A directory that cannot be opened counts as zero rewrites. An
  // error while advancing stops the walk with the count so far.
  const fs::path dir = sessions_dir();
  auto lock = lock_session_joins(dir);
  if (!lock) return std::unexpected(lock.error());

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t rewritten = 0;
  const std::string channel(channel_id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_json_extension(path.filename().string())) continue;
    // A file that cannot be read or used is passed over and left as it is.
    auto joins = read_record_file(path, parse_session_joins);
    if (!joins) continue;
    auto record = joins->channels.find(channel);
    if (record == joins->channels.end()) continue;
    if (!change(*joins, record->second)) continue;
    // A failed write returns its error at once; files rewritten before it stay rewritten.
    if (auto ok = write_file_atomic(path, encode_session_joins(*joins), 0600); !ok)
      return std::unexpected(ok.error());
    ++rewritten;
  }
  return rewritten;
}

bool is_self(const SessionJoins& joins, std::string_view client, std::string_view vendor_session_id) {
  // An entry is the join file's own session only when both client and vendor session id match.
  return client == joins.client && vendor_session_id == joins.session_id;
}

HeadAtJoin head_of(const std::vector<ChannelSessionEntry>& entries, const SessionJoins& joins,
                   std::string_view captured_at) {
  // Entries without a path and the file's own session are left out. The latest is the highest
  // last_activity_at by string comparison, and a later entry wins a tie. With no entry left,
  // latest_session stays unset.
  HeadAtJoin head;
  head.captured_at = captured_at;
  const ChannelSessionEntry* latest = nullptr;
  for (const ChannelSessionEntry& e : entries) {
    if (!e.path || is_self(joins, e.client, e.vendor_session_id)) continue;
    if (!latest || e.last_activity_at >= latest->last_activity_at) latest = &e;
    head.channel_totals.session_count += 1;
    head.channel_totals.size_bytes += e.size_bytes;  // wraps
    head.channel_totals.record_count += e.record_count;
  }
  if (latest)
    head.latest_session = HeadSessionSnapshot{latest->vendor_session_id, latest->last_activity_at,
                                              latest->size_bytes, latest->record_count, *latest->path};
  return head;
}

}  // namespace

Result<std::size_t> capture_join_baselines(const SafeId& channel_id, const Json& manifest,
                                           std::string_view captured_at,
                                           std::span<const LinkedSession> linked,
                                           const std::set<std::string>& mirrored_ids) {
  const std::vector<ChannelSessionEntry> entries =
      mirrored_session_entries(manifest, channel_mirror_dir(channel_id));
  return walk_join_files(channel_id, [&](const SessionJoins& joins, JoinRecord& record) {
    // A record already left, or already holding a baseline, is not touched. While any linked
    // session other than this file's own is missing from mirrored_ids, the file is left for a
    // later call.
    if (record.left_at || record.baseline_complete) return false;
    for (const LinkedSession& s : linked)
      if (!is_self(joins, s.client, s.vendor_session_id) && !mirrored_ids.contains(s.id.str())) return false;
    record.head_at_join = head_of(entries, joins, captured_at);
    record.baseline_complete = true;
    record.baseline_captured_at = std::string(captured_at);
    return true;
  });
}

Result<std::size_t> mark_channel_joins_gone(const SafeId& channel_id, std::string_view left_at,
                                            bool mirror_cleared) {
  return walk_join_files(channel_id, [&](const SessionJoins&, JoinRecord& record) {
    // A gone record is rewritten again only to newly set mirror_cleared. An earlier left_at keeps
    // its time.
    if (record.gone && (record.mirror_cleared || !mirror_cleared)) return false;
    if (!record.left_at) record.left_at = std::string(left_at);
    record.gone = true;
    if (mirror_cleared) record.mirror_cleared = true;
    return true;
  });
}

Result<std::size_t> mark_channel_joins_left(std::string_view channel_id, std::string_view left_at) {
  return walk_join_files(channel_id, [&](const SessionJoins&, JoinRecord& record) {
    // Only records without left_at change, so a second call with any time rewrites nothing.
    if (record.left_at) return false;
    record.left_at = std::string(left_at);
    return true;
  });
}

}  // namespace korvel
