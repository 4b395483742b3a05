// The workspace export: every channel of a workspace downloaded by the
// channel sync into export/<workspace id>/<channel id>/ instead of the
// mirror, and a manifest export.json of each file's size and SHA-256. A run
// continues from what an earlier run left there and never removes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "command/commands.hpp"
#include "foundation/error.hpp"
#include "sync/report.hpp"
#include "util/json.hpp"

namespace korvel {

struct ExportOutcome {
  std::filesystem::path dir;
  std::vector<std::string> being_deleted;                       // channel names, listing order
  std::vector<std::pair<std::string, std::string>> incomplete;  // (channel name, reason)
  Json manifest;                                                // as written to export.json
  std::uint64_t channels_exported = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// "#{name}: {reason}" of a channel the export left incomplete, as shown.
std::string incomplete_channel_text(const std::pair<std::string, std::string>& incomplete);

// "deleting", else "archived", else "active", from the channel row.
std::string channel_state(const ChannelRow& channel);

// What one channel sync made of a channel in an export.
struct ChannelComplete {};
struct ChannelBeingDeleted {};
struct ChannelIncomplete {
  std::string reason;
};
using ChannelVerdict = std::variant<ChannelComplete, ChannelBeingDeleted, ChannelIncomplete>;
ChannelVerdict classify_export_channel(const ChannelSyncReport& report);

// The names of the regular files (links followed) in dir other than
// .sync-state.json, sorted by their bytes; an unlistable dir is an I/O error.
Result<std::vector<std::string>> list_channel_files(const std::filesystem::path& dir);

// Exports the workspace (refused while it is being deleted, or while
// another export of it holds its .lock). A partial export succeeds with a
// non-empty `incomplete`. Does not check who is signed in.
Result<ExportOutcome> export_workspace(ApiClient& client, const WorkspaceRow& workspace,
                                       const std::string& user_id);

// `workspace export`: the owner only; prints the summary or the manifest,
// then fails when the export is partial.
Status cmd_workspace_export(const workspace_cmd::Export& command);

}  // namespace korvel
