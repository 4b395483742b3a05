/*
 * Exports a workspace the caller owns into a local directory. Under a named lock on that directory
 * it lists the workspace's channels and, for each one not being deleted, runs an export-mode
 * channel sync into a subdirectory named by the channel id, holding the machine sync lock only for
 * that channel. Each sync report is classified as complete, incomplete or being deleted; complete
 * channels have their files hashed into manifest entries. The manifest is written atomically after
 * the last channel, and an incomplete channel makes the command return an error after the summary
 * is printed.
 */
#include "admin/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "admin/workspace.hpp"
#include "backend/selects.hpp"
#include "foundation/files.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/sync_lock.hpp"
#include "foundation/timefmt.hpp"
#include "store/staging.hpp"
#include "sync/channel_sync.hpp"
#include "util/display.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Files are hashed as they are read, so a large session costs two of these.
constexpr std::size_t kHashStep = 64 * 1024;

// Export directories are the person's own copies, not private state.
constexpr mode_t kExportDirMode = 0777;

Json channel_entry(const ChannelRow& channel, bool exported, Json files) {
  return Json{{"exported", exported},
              {"files", std::move(files)},
              {"id", channel.id},
              {"name", channel.name},
              {"state", channel_state(channel)}};
}

// What the channel sync works on: the channel with its workspace's facts,
// the workspace's deletion time left out (no export runs during one).
SessionLink export_target(const ChannelRow& channel, const SafeId& channel_id, const WorkspaceRow& workspace,
                          const SafeId& workspace_id) {
  // created_at is copied only when non-empty; otherwise the link keeps whatever value SessionLink
  // starts with.
  SessionLink link{channel_id, channel.name, workspace_id};
  link.intent = channel.intent;
  if (!channel.created_at.empty()) link.created_at = channel.created_at;
  link.archived_at = channel.archived_at;
  link.deleting_at = channel.deleting_at;
  link.workspace_name = workspace.name;
  link.store_bucket_id = workspace.store_bucket_id;
  link.frozen_at = workspace.frozen_at;
  return link;
}

// One channel sync into dir under the machine sync lock ("workspace
// export"), whatever lock it hands back released before the next channel.
Result<ChannelSyncReport> sync_into(ApiClient& client, const SessionLink& link, const fs::path& dir,
                                    const std::string& user_id) {
  auto lock = acquire_sync_lock("workspace export");
  if (!lock) return std::unexpected(lock.error());
  // Each channel gets a budget measured from now, so later channels are not charged for time spent
  // on earlier ones.
  const TickBudget budget{std::chrono::steady_clock::now(), kTickBudget};
  const std::optional<LifecycleClaim> no_claim;
  WorkspacePassHandle no_pass;
  auto synced = sync_channel(client, link,
                             ChannelSyncArgs{.user_id = user_id,
                                             .dry_run = false,
                                             .target_dir = dir,
                                             .export_ = true,
                                             .origin = TickOrigin::Foreground,
                                             .lock = std::move(*lock),
                                             .budget = budget,
                                             .claim = no_claim,
                                             .workspace = no_pass});
  if (!synced) return std::unexpected(synced.error());
  // Drops the lock the sync hands back, so the next channel's acquire_sync_lock does not find it
  // still held.
  synced->lock.reset();
  return std::move(synced->report);
}

// The file entries of a complete channel, by name bytes.
Result<Json> hash_channel_files(const fs::path& dir, std::uint64_t& file_count, std::uint64_t& total_bytes) {
  auto names = list_channel_files(dir);
  if (!names) return std::unexpected(names.error());
  Json files = Json::array();
  for (const std::string& name : *names) {
    // Hashed in 64 KiB steps; counts grow only for files that hashed, and the first failure ends
    // the whole export.
    auto hashed = file_sha256(dir / name, kHashStep);
    if (!hashed) return std::unexpected(hashed.error());
    files.push_back(
        Json{{"bytes", hashed->first}, {"name", utf8::sanitize(name)}, {"sha256", hashed->second}});
    file_count += 1;
    total_bytes += hashed->first;
  }
  return files;
}

std::string summary_text(const WorkspaceRow& workspace, const ExportOutcome& outcome) {
  std::string text = std::string(outcome.incomplete.empty() ? "Exported" : "PARTIALLY exported") + " '" +
                     display_text(workspace.name) + "' (" + display_text(workspace.id) + ") to " +
                     outcome.dir.string() + ": " + std::to_string(outcome.channels_exported) +
                     " channel(s), " + std::to_string(outcome.file_count) + " file(s), " +
                     format_bytes(outcome.total_bytes) + "; manifest export.json with sizes and SHA-256.";
  if (!outcome.being_deleted.empty()) {
    text += "\n  Not exported (being deleted): #";
    for (std::size_t i = 0; i < outcome.being_deleted.size(); ++i)
      text += (i ? ", #" : "") + display_text(outcome.being_deleted[i]);
  }
  for (const auto& incomplete : outcome.incomplete)
    text += "\n  Not complete: " + incomplete_channel_text(incomplete);
  text += "\n  Re-run to resume or refresh.";
  if (!workspace.frozen_at)
    text +=
        " The workspace is not frozen, so members can still publish after this snapshot; `korvel workspace freeze` first for a final one.";
  return text;
}

}  // namespace

std::string incomplete_channel_text(const std::pair<std::string, std::string>& incomplete) {
  return "#" + display_text(incomplete.first) + ": " + display_text(incomplete.second);
}

std::string channel_state(const ChannelRow& channel) {
  return channel.deleting_at ? "deleting" : channel.archived_at ? "archived" : "active";
}

ChannelVerdict classify_export_channel(const ChannelSyncReport& report) {
  if (!report.errors.empty()) {
    std::string joined;
    // Errors come first: they are joined with "; " into one reason, whatever the rest of the
    // report says.
    for (const std::string& error : report.errors) joined += (joined.empty() ? "" : "; ") + error;
    return ChannelIncomplete{joined};
  }
  if (!report.remaining.empty()) {
    std::set<std::string> words;
    // The set removes duplicate reasons and sorts them, and a session without a reason counts as
    // "failed"; three sessions with reasons busy, none and busy give "3 session(s) not yet
    // complete (busy, failed)".
    for (const RemainingSession& session : report.remaining) words.insert(session.reason.value_or("failed"));
    std::string listed;
    for (const std::string& word : words) listed += (listed.empty() ? "" : ", ") + word;
    return ChannelIncomplete{std::to_string(report.remaining.size()) + " session(s) not yet complete (" +
                             listed + ")"};
  }
  // No skip, or a skip for export, frozen or archived, counts as complete; deleting gets its own
  // verdict; any other skip word makes the channel incomplete.
  if (!report.skipped || *report.skipped == "export" || *report.skipped == "frozen" ||
      *report.skipped == "archived")
    return ChannelComplete{};
  if (*report.skipped == "deleting") return ChannelBeingDeleted{};
  return ChannelIncomplete{"the run did not perform an export (" + *report.skipped + ")"};
}

Result<std::vector<std::string>> list_channel_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(io_error_to_error(ec));
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    // An error while advancing ends the listing with the names gathered so far, rather than
    // failing it.
    if (ec) break;  // the rest of the listing cannot be read
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed, while directories,
    // dangling links and other kinds are skipped.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = it->path().filename().string();
    // Leaves out the sync state file, matched by file name against the sanitised entry name.
    if (utf8::sanitize(name) != sync_state_path("").filename().string()) names.push_back(std::move(name));
  }
  // Sorted by name bytes, so the manifest lists files in the same order on every run.
  std::ranges::sort(names);
  return names;
}

Result<ExportOutcome> export_workspace(ApiClient& client, const WorkspaceRow& workspace,
                                       const std::string& user_id) {
  // Refused before any export directory is created or locked.
  if (workspace.deleting_at)
    return std::unexpected(CommandError::usage(
        "'" + display_text(workspace.name) + "' (" + display_text(workspace.id) +
        ") is being deleted; nothing can be exported now (an export made before the deletion stays as it is)."));
  // The workspace id goes through the same check as channel ids before it names the export
  // directory.
  auto workspace_id = parse_channel_id(workspace.id);
  if (!workspace_id)
    return std::unexpected(CommandError::usage(invalid_id_text("workspace id", workspace.id)));

  ExportOutcome outcome;
  outcome.dir = workspace_export_dir(*workspace_id);
  if (auto made = create_dir_all(outcome.dir, kExportDirMode); !made) return std::unexpected(made.error());
  // Held until this function returns, on every path.
  auto lock = try_lock_named(outcome.dir);
  if (!lock) return std::unexpected(lock.error());
  // The lock attempt itself worked but found the lock taken, meaning another export into this
  // directory holds it.
  if (!*lock)
    return std::unexpected(CommandError::usage("another export of '" + display_text(workspace.name) +
                                               "' is running into " + outcome.dir.string() +
                                               "; wait for it to finish."));

  auto channels = list_channels(client, workspace.id);
  if (!channels) return std::unexpected(channels.error());
  Json entries = Json::array();
  for (const ChannelRow& channel : *channels) {
    auto not_complete = [&](std::string reason) {
      Json entry = channel_entry(channel, false, Json::array());
      entry["partial"] = true;
      entry["reason"] = reason;
      entries.push_back(std::move(entry));
      outcome.incomplete.emplace_back(channel.name, std::move(reason));
    };
    auto being_deleted = [&] {
      entries.push_back(channel_entry(channel, false, Json::array()));
      outcome.being_deleted.push_back(channel.name);
    };
    // Channels being deleted are not synced; their entry has exported false and no files.
    if (channel.deleting_at) {
      being_deleted();
      continue;
    }
    auto channel_id = parse_channel_id(channel.id);
    if (!channel_id) {
      not_complete("invalid channel id '" + channel.id + "'");
      continue;
    }
    const fs::path dir = outcome.dir / channel_id->str();
    // A directory or sync failure aborts the whole export with no manifest written; a sync that
    // merely leaves work undone only marks its channel incomplete.
    if (auto made = create_dir_all(dir, kExportDirMode); !made) return std::unexpected(made.error());
    auto report =
        sync_into(client, export_target(channel, *channel_id, workspace, *workspace_id), dir, user_id);
    if (!report) return std::unexpected(report.error());

    ChannelVerdict verdict = classify_export_channel(*report);
    if (auto* incomplete = std::get_if<ChannelIncomplete>(&verdict)) {
      not_complete(std::move(incomplete->reason));
    } else if (std::holds_alternative<ChannelBeingDeleted>(verdict)) {
      being_deleted();
    } else {
      auto files = hash_channel_files(dir, outcome.file_count, outcome.total_bytes);
      if (!files) return std::unexpected(files.error());
      entries.push_back(channel_entry(channel, true, std::move(*files)));
    }
  }

  // Every channel is in the manifest, exported or not, and partial is true if any is incomplete;
  // deleting_at is always null here, since a workspace being deleted was refused above.
  outcome.manifest = Json{
      {"channels", std::move(entries)},         {"deleting_at", json::text_or_null(workspace.deleting_at)},
      {"exported_at", format_utc(now_unix())},  {"frozen_at", json::text_or_null(workspace.frozen_at)},
      {"partial", !outcome.incomplete.empty()}, {"workspace", workspace_json(workspace)}};
  if (auto written =
          write_file_atomic(export_manifest_path(outcome.dir), json::dump_pretty(outcome.manifest), 0600);
      !written)
    return std::unexpected(written.error());
  // Each channel ends in exactly one of exported, incomplete or being deleted, so the exported
  // count is what remains: 5 channels with 1 incomplete and 1 being deleted give 3.
  outcome.channels_exported = channels->size() - outcome.incomplete.size() - outcome.being_deleted.size();
  return outcome;
}

Status cmd_workspace_export(const workspace_cmd::Export& command) {
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!target) return std::unexpected(target.error());
  const WorkspaceRow& workspace = target->workspace;
  const std::string user_id = target->client.user_id();
  // An empty user id is refused as well, so a caller with no id can never match an empty
  // created_by.
  if (user_id.empty() || user_id != workspace.created_by)
    return std::unexpected(CommandError::usage(
        "Only the owner of '" + display_text(workspace.name) +
        "' exports it; your own copies of what your sessions joined are in ~/.korvel/mirror."));
  auto outcome = export_workspace(target->client, workspace, user_id);
  if (!outcome) return std::unexpected(outcome.error());
  // The summary or manifest is printed even for a partial export, and the command still returns an
  // error afterwards.
  print_json_or_text(command.json, summary_text(workspace, *outcome), outcome->manifest);
  if (!outcome->incomplete.empty())
    return std::unexpected(CommandError::api("export of '" + display_text(workspace.name) +
                                             "' is partial: " + std::to_string(outcome->incomplete.size()) +
                                             " channel(s) not complete; re-run to continue"));
  return {};
}

}  // namespace korvel
