// Every file, directory and lock under the state home, in one place. Each
// path is a plain join: nothing is created or read. An id in a path is a
// SafeId, so none can leave its directory. A new record, lock or log is one
// more line here; docs/state-home.md lists who writes what.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/names.hpp"
#include "foundation/state_home.hpp"

namespace korvel {

using StatePath = std::filesystem::path;

// Records.
inline StatePath config_path() { return korvel_home() / "config.json"; }
inline StatePath credentials_path() { return korvel_home() / "credentials.json"; }
inline StatePath cooldown_path() { return korvel_home() / "cooldown.json"; }
inline StatePath installation_path() { return korvel_home() / "installation.json"; }
inline StatePath activation_path() { return korvel_home() / "activation.json"; }
inline StatePath sync_lock_holder_path() { return korvel_home() / "sync.lock.holder.json"; }
inline StatePath sessions_dir() { return korvel_home() / "sessions"; }
// The clients' recorded integration states (under a given home: an
// operator's repair works on another user's).
inline StatePath integration_record_path(const StatePath& home = korvel_home()) {
  return home / "integration.json";
}

// lifecycle/ (under a given home for the reset's sake): its locks, the reset
// marker, the id and the minting candidates, the channel epochs.
inline StatePath lifecycle_dir(const StatePath& home = korvel_home()) { return home / "lifecycle"; }
inline StatePath reset_marker_path(const StatePath& home = korvel_home()) {
  return lifecycle_dir(home) / "reset.json";
}
inline StatePath admission_lock_path(const StatePath& home = korvel_home()) {
  return lifecycle_dir(home) / "admission.lock";
}
inline StatePath invocation_lock_path(const StatePath& home = korvel_home()) {
  return lifecycle_dir(home) / "invocation.lock";
}
inline StatePath lifecycle_id_path() { return lifecycle_dir() / "id.json"; }
inline StatePath lifecycle_mint_path(long pid, std::string_view id) {
  return lifecycle_dir() / ("mint-" + std::to_string(pid) + "-" + std::string(id));
}
inline StatePath channel_lifecycles_dir() { return lifecycle_dir() / "channels"; }
inline StatePath channel_lifecycle_path(const SafeId& channel_id) {
  return channel_lifecycles_dir() / (channel_id.str() + ".json");
}

// "<client>-<session id>.json" in a sessions directory.
inline StatePath session_joins_path(const StatePath& dir, const SafeId& client, const SafeId& session_id) {
  return dir / (client.str() + "-" + session_id.str() + ".json");
}

// hook-sync/ (or a directory given for it): a session's trigger record, its
// lock, its pending marker, and the marker that the one-time index ran.
inline StatePath hook_sync_dir() { return korvel_home() / "hook-sync"; }
inline StatePath trigger_record_path(const StatePath& dir, const SafeId& client, const SafeId& session_id) {
  return dir / (client.str() + "-" + session_id.str() + ".json");
}
inline StatePath trigger_lock_path(const StatePath& dir, const SafeId& client, const SafeId& session_id) {
  return dir / ("." + client.str() + "-" + session_id.str() + ".lock");
}
inline StatePath pending_markers_dir(const StatePath& dir) { return dir / "pending"; }
inline StatePath pending_marker_path(const StatePath& dir, const SafeId& client, const SafeId& session_id) {
  return pending_markers_dir(dir) / (client.str() + "-" + session_id.str());
}
inline StatePath pending_index_path(const StatePath& dir) { return pending_markers_dir(dir) / ".indexed"; }

// Locks. lock_path takes only the fixed names below.
inline StatePath lock_path(std::string_view name) {
  return korvel_home() / "locks" / (std::string(name) + ".lock");
}
inline StatePath config_lock_path() { return lock_path("config"); }
inline StatePath credentials_lock_path() { return lock_path("credentials"); }
inline StatePath cooldown_lock_path() { return lock_path("cooldown"); }
inline StatePath installation_lock_path() { return lock_path("installation"); }
inline StatePath activation_lock_path() { return lock_path("activation"); }
inline StatePath integration_lock_path(const StatePath& home = korvel_home()) {
  return home / "locks" / "integration.lock";
}
inline StatePath doorways_lock_path() { return lock_path("doorways"); }
inline StatePath channel_lock_path(const SafeId& channel_id) {
  return lock_path("channel-" + channel_id.str());
}
inline StatePath transfer_slot_path(int slot) {
  return korvel_home() / "locks" / "slots" / ("slot-" + std::to_string(slot));
}
inline StatePath sync_lock_path() { return korvel_home() / "sync.lock"; }
// The one .lock inside a directory: sessions/, a staging directory.
inline StatePath dir_lock_path(const StatePath& dir) { return dir / ".lock"; }

// Logs, and the lock the appender takes beside a log.
inline StatePath log_dir() { return korvel_home() / "log"; }
inline StatePath sync_log_path() { return log_dir() / "sync.jsonl"; }
inline StatePath doorway_log_path() { return log_dir() / "doorway.jsonl"; }
inline StatePath cli_log_path() { return log_dir() / "cli.jsonl"; }
inline StatePath metrics_log_path() { return log_dir() / "metrics.jsonl"; }
// The consultations each publication found in its snapshot.
inline StatePath engagement_log_path() { return log_dir() / "engagement.jsonl"; }
inline StatePath log_lock_path(const StatePath& log) { return log.parent_path() / ".sync-log.lock"; }
// "<log with its extension replaced by .jsonl.1>": sync.jsonl -> sync.jsonl.1.
inline StatePath rotated_jsonl_path(const StatePath& log) {
  StatePath rotated = log;
  rotated.replace_extension(".jsonl.1");
  return rotated;
}

// Usage metrics: the event outbox (appended and rotated like a log) and the
// reporter's cursor, whose writes take the directory's .lock.
inline StatePath metrics_dir() { return korvel_home() / "metrics"; }
inline StatePath outbox_path() { return metrics_dir() / "outbox.jsonl"; }
inline StatePath cursor_path() { return metrics_dir() / "cursor.json"; }
// Served-map records and engagement scan cursors, "<client>-<session id>.json"
// each; every writer in a directory takes its one dir_lock_path.
inline StatePath served_maps_dir() { return metrics_dir() / "maps"; }
inline StatePath served_maps_path(const SafeId& client, const SafeId& session_id) {
  return served_maps_dir() / (client.str() + "-" + session_id.str() + ".json");
}
inline StatePath scan_cursors_dir() { return metrics_dir() / "scan"; }
inline StatePath scan_cursor_path(const SafeId& client, const SafeId& session_id) {
  return scan_cursors_dir() / (client.str() + "-" + session_id.str() + ".json");
}

// The mirror: one directory a channel with its manifest and health record.
inline StatePath mirror_root(const StatePath& home = korvel_home()) { return home / "mirror"; }
inline StatePath channel_mirror_dir(const SafeId& channel_id) { return mirror_root() / channel_id.str(); }
inline StatePath channel_manifest_path(const StatePath& channel_dir) { return channel_dir / "channel.json"; }
inline StatePath channel_health_path(const StatePath& channel_dir) { return channel_dir / ".health.json"; }
// The sync engine's records in a channel mirror, a workspace store or an
// export directory.
inline StatePath sync_state_path(const StatePath& dir) { return dir / ".sync-state.json"; }
inline StatePath cursors_path(const StatePath& dir) { return dir / ".cursors.json"; }
// Where the next tick starts.
inline StatePath tick_cursor_path() { return korvel_home() / "tick-cursor.json"; }
// mirror/.store/<workspace id>: the workspace store's own state.
inline StatePath store_root() { return mirror_root() / ".store"; }
inline StatePath workspace_store_dir(const SafeId& workspace_id) { return store_root() / workspace_id.str(); }

// The registry of running doorways.
inline StatePath doorways_dir(const StatePath& home = korvel_home()) { return home / "doorways"; }
inline StatePath registration_path(std::uint32_t pid) {
  return doorways_dir() / (std::to_string(pid) + ".json");
}
// Each running doorway's program image, and the staged copies of a refresh
// (one directory per attempt, named "<pid>-...").
inline StatePath images_dir(const StatePath& home = korvel_home()) { return lifecycle_dir(home) / "images"; }
inline StatePath image_record_path(std::uint32_t pid) {
  return images_dir() / (std::to_string(pid) + ".json");
}
inline StatePath lifecycle_staging_dir(const StatePath& home = korvel_home()) {
  return lifecycle_dir(home) / "staging";
}

// export/<workspace id>: where a workspace export puts its channels, with
// its manifest (its .lock is dir_lock_path).
inline StatePath workspace_export_dir(const SafeId& workspace_id) {
  return korvel_home() / "export" / workspace_id.str();
}
inline StatePath export_manifest_path(const StatePath& export_dir) { return export_dir / "export.json"; }

// purges/: one record a channel deletion under way, and the lock of their
// writers (dir_lock_path).
inline StatePath purges_dir() { return korvel_home() / "purges"; }
inline StatePath purge_record_path(const SafeId& channel_id) {
  return purges_dir() / (channel_id.str() + ".json");
}

// Staging: <base>/.staging/<session id> under a channel or store directory,
// with the download checkpoint, the staged bytes and the upload record.
inline StatePath staging_root(const StatePath& base) { return base / ".staging"; }
inline StatePath staging_dir(const StatePath& base, const SafeId& session_id) {
  return staging_root(base) / session_id.str();
}
inline StatePath checkpoint_path(const StatePath& staging_dir) { return staging_dir / "download.json"; }
inline StatePath staged_data_path(const StatePath& staging_dir) { return staging_dir / "download.bin"; }
inline StatePath obligation_path(const StatePath& staging_dir) { return staging_dir / "upload.json"; }

}  // namespace korvel
