// The end of a channel sync: what its staging areas still hold, which
// sessions are mirrored, the records written as one completed sync, and the
// health of the attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/rows.hpp"
#include "foundation/health.hpp"
#include "sync/links.hpp"
#include "sync/report.hpp"
#include "sync/sync_state.hpp"

namespace korvel {

// Entries of <dir>/.staging (directories only; with `only`, only those
// named there) whose download.json, else upload.json, is parked; each
// counts once. Unreadable entries count as not parked.
std::uint64_t scan_staging(const std::filesystem::path& dir, const std::set<std::string>* only);

// Sessions of the rows whose object names a mirror file that is a regular
// file in dir.
std::set<std::string> mirrored_session_ids(const std::vector<LinkedSession>& rows,
                                           const std::map<std::string, ObjectState>& objects,
                                           const std::filesystem::path& dir);
// Sessions of the rows whose link is still open.
std::set<std::string> linked_session_ids(const std::vector<LinkedSession>& rows);

// Fills parked_transfers and the staged_* counters from the channel
// directory's staging and the store entries of the linked sessions.
void count_staged_transfers(ChannelSyncReport& report, const std::filesystem::path& dir,
                            const std::filesystem::path& store_dir, const std::set<std::string>& linked);

// The failure a health record takes from the report: its first fault's
// class and code, else the class of its first error line, else none.
std::optional<HealthFailure> channel_error_class(const ChannelSyncReport& report);

// Writes the state and channel.json, marked synced when the report has no
// error and no remaining row; manifest_updated tells whether it was. A
// failure becomes "state or index: {}" in the report's errors.
void persist_channel_state(const std::filesystem::path& dir, const SyncState& state, Json manifest,
                           ChannelSyncReport& report, double now);

// Removes, each under its own lock, the staging entries of sessions that
// are in neither set: their records would otherwise park the channel's
// health for good. Busy entries, links and names that are no session id
// stay.
void clean_unowned_staging(const std::filesystem::path& dir, const std::set<std::string>& planned,
                           const std::set<std::string>& linked);

// The finishing section of a channel sync, after the downloads: the state
// re-read, channel.json stamped, cursors written, staging cleaned and
// counted, health recorded, join baselines captured. Report errors for what
// failed; never fails itself.
struct ChannelFinish {
  const SessionLink& link;
  const std::vector<LinkedSession>& rows;
  const std::filesystem::path& dir;
  std::string download_after;
  std::string upload_after;
  const std::set<std::string>& planned;  // the sessions this run planned to download
};
void finalize_channel(const ChannelFinish& finish, ChannelSyncReport& report);

}  // namespace korvel
