/*
 * Builds and writes channel.json, the manifest of a channel's mirror directory, and reads back its
 * workspace id and synced time. build_channel_manifest assembles the channel, workspace and state,
 * plus one entry per session. Each entry joins the session row with the facts and mirror file
 * stored in the sync state's objects. stamp_channel_json writes the sync state first and the
 * manifest second, adding the times. A mirror file counts only when it is a regular file reached
 * without following a link.
 */
#include "sync/manifest.hpp"

#include <sys/stat.h>

#include "facts/channel_entries.hpp"
#include "foundation/files.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"

namespace korvel {
namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Null when the time is absent or normalization yields no value; otherwise the normalized text.
Json normalized_or_null(const std::optional<std::string>& time) {
  return time ? or_null(normalize_utc_timestamp(*time)) : Json(nullptr);
}

Json session_entry(const LinkedSession& row, const ObjectState* object, const std::filesystem::path& dir) {
  // Without an object or its facts, the fact fields become null and the counts zero.
  const SessionFacts* facts = object && object->facts ? &*object->facts : nullptr;
  // path is set only when the file really exists, so a recorded file that has vanished gives null
  // for both file and path.
  std::optional<std::string> file = object ? existing_mirror_file(object->mirror_file, dir) : std::nullopt;
  Json e = Json::object();
  e["client"] = row.client;
  e["created_at"] = normalized_or_null(row.created_at);
  e["environment"] = facts ? environment_value(facts->environment) : Json(nullptr);
  e["file"] = or_null(file);
  e["id"] = row.id.str();
  e["last_activity_at"] = facts ? or_null(facts->last_activity_at) : Json(nullptr);
  e["left_at"] = normalized_or_null(row.unlinked_at);
  e["owner_user_id"] = row.owner_user_id;
  e["path"] = file ? Json((dir / *file).string()) : Json(nullptr);
  e["record_count"] = facts ? facts->record_count : 0;
  e["size_bytes"] = facts ? facts->size_bytes : 0;
  e["source_title"] = facts ? or_null(facts->source_title) : Json(nullptr);
  e["started_at"] = facts ? or_null(facts->started_at) : Json(nullptr);
  e["transcript_path"] = or_null(row.transcript_path);
  e["vendor_session_id"] = row.vendor_session_id;
  return e;
}

// A positive number under synced_at_unix in dir's manifest.
std::optional<double> manifest_synced_at(const std::filesystem::path& dir) {
  const ChannelManifest read = read_channel_manifest(dir);
  const Json* synced = json::find(read.manifest, "synced_at_unix");
  // !(x > 0) also rejects NaN, so only a positive number comes back; a missing or unreadable
  // manifest gives none.
  if (!synced || !synced->is_number() || !(synced->get<double>() > 0)) return std::nullopt;
  return synced->get<double>();
}

}  // namespace

std::optional<std::string> existing_mirror_file(const std::optional<std::string>& mirror_file,
                                                const std::filesystem::path& dir) {
  // A plain file name keeps the lookup inside dir; any other name is refused before the disk is
  // touched.
  if (!mirror_file || !is_plain_file_name(*mirror_file)) return std::nullopt;
  struct stat st {};
  // Not followed: a link in the mirror would send readers elsewhere.
  if (::lstat((dir / *mirror_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return mirror_file;
}

std::vector<Json> channel_session_entry_json(const std::vector<LinkedSession>& rows,
                                             const std::map<std::string, ObjectState>& objects,
                                             const std::filesystem::path& dir) {
  std::vector<Json> entries;
  entries.reserve(rows.size());
  for (const LinkedSession& row : rows) {
    // Objects are keyed by object_key of the session id; a row without an object still gets an
    // entry.
    auto object = objects.find(object_key(row.id));
    entries.push_back(session_entry(row, object == objects.end() ? nullptr : &object->second, dir));
  }
  return entries;
}

Json build_channel_manifest(const SessionLink& link, const std::vector<LinkedSession>& sessions,
                            const std::filesystem::path& dir, const SyncState& state) {
  Json manifest = Json::object();
  manifest["channel"] = Json{{"created_at", normalized_or_null(link.created_at)},
                             {"id", link.channel_id.str()},
                             {"intent", or_null(link.intent)},
                             {"name", link.channel_name}};
  manifest["sessions"] = channel_session_entry_json(sessions, state.objects, dir);
  // A link with no state word reads "active".
  manifest["state"] = channel_state_word(link).value_or("active");
  manifest["synced_at_unix"] = nullptr;
  manifest["version"] = kManifestVersion;
  manifest["workspace"] = Json{{"id", link.workspace_id.str()}, {"name", link.workspace_name}};
  return manifest;
}

Status stamp_channel_json(const std::filesystem::path& dir, const std::filesystem::path& state_path,
                          const SyncState& state, Json manifest, bool synced_now, double now) {
  // The state is written before the manifest, so a failed state write leaves the old manifest in
  // place.
  if (auto written = write_sync_state(state_path, state); !written) return written;
  // Without a fresh sync, the earlier positive value is carried over: a prior 12.5 stays while
  // updated_at_unix moves to now.
  std::optional<double> synced = synced_now ? std::optional<double>(now) : manifest_synced_at(dir);
  manifest["synced_at_unix"] = or_null(synced);
  manifest["updated_at_unix"] = now;
  return write_file_atomic(channel_manifest_path(dir), json::dump_pretty(manifest), 0600);
}

bool mirror_holds_workspace(const std::filesystem::path& dir, const SafeId& workspace_id) {
  const ChannelManifest read = read_channel_manifest(dir);
  const Json* workspace = json::find(read.manifest, "workspace");
  const Json* id = workspace ? json::find(*workspace, "id") : nullptr;
  // A missing manifest, a missing workspace object or a non-string id gives false.
  return id && id->is_string() && id->get_ref<const std::string&>() == workspace_id.str();
}

std::optional<double> mirror_synced_at(const SafeId& channel_id) {
  return manifest_synced_at(channel_mirror_dir(channel_id));
}

}  // namespace korvel
