/*
 * Deletes a whole workspace for its owner. cmd_workspace_delete checks the --confirm id and
 * ownership, then either prints a dry-run plan or goes ahead, optionally after freeze_and_export.
 * Going ahead means asking the backend to start the deletion, running purge_one_channel for each
 * channel it returns, emptying the remaining store with empty_workspace_store, asking the backend
 * to purge the workspace, and clearing the default if it named this workspace. Each step returns
 * on the first error, and a Tally carries the channel, object and mirror totals into the final
 * report.
 */
#include "admin/workspace_delete.hpp"

#include "admin/channel_delete.hpp"
#include "admin/export.hpp"
#include "admin/workspace.hpp"
#include "backend/operations.hpp"
#include "backend/selects.hpp"
#include "backend/storage.hpp"
#include "foundation/config.hpp"
#include "foundation/output.hpp"
#include "foundation/timefmt.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// A workspace with both timestamps reads as deleting, since that test comes first.
std::string workspace_state(const WorkspaceRow& w) {
  return w.deleting_at ? "deleting" : w.frozen_at ? "frozen" : "active";
}

// The number of links over the store report's sessions; anything that is
// not a list counts none.
std::uint64_t session_links(const Json& report) {
  std::uint64_t links = 0;
  for (const Json& session : json::get_array(report, "sessions"))
    links += json::get_array(session, "links").size();
  return links;
}

Status dry_run(ApiClient& client, const WorkspaceRow& workspace, bool json) {
  auto channels = list_channels(client, workspace.id);
  if (!channels) return std::unexpected(channels.error());
  auto report = store_report(client, workspace.id);
  if (!report) return std::unexpected(report.error());
  const std::uint64_t store_objects = json::get_count(*report, "store_objects");
  const std::uint64_t store_bytes = json::get_count(*report, "store_bytes");
  const std::uint64_t links = session_links(*report);
  // The totals start from the workspace store and add each channel's plan. A store of 3 objects
  // with channels planned at 5 and 2 gives 10 objects.
  std::uint64_t objects = store_objects, bytes = store_bytes;
  Json entries = Json::array();
  std::string lines;
  for (const ChannelRow& channel : *channels) {
    // Each channel is planned in workspace-purge dry-run mode; an error for any channel ends the
    // whole dry run with nothing printed.
    auto plan =
        delete_channel(client, channel.id, channel.name, DeletionScope::WorkspacePurge, DeletionRun::DryRun);
    if (!plan) return std::unexpected(plan.error());
    objects += plan->object_count;
    bytes += plan->total_bytes;
    Json entry = {{"id", channel.id},
                  {"name", channel.name},
                  {"state", channel_state(channel)},
                  {"object_count", plan->object_count},
                  {"total_bytes", plan->total_bytes},
                  {"sessions_affected", plan->sessions_affected}};
    // Channel lines after the first are joined with a line feed and two spaces, so each one sits
    // indented under the summary text.
    lines += (lines.empty() ? "" : "\n  ") + channel_store_line(entry);
    entries.push_back(std::move(entry));
  }
  // The sessions_affected reported for the workspace is the summed link count of the store report,
  // not the sum of the channel plans' sessions_affected.
  std::string text =
      "Dry run: deleting '" + display_text(workspace.name) + "' (" + display_text(workspace.id) +
      ") would remove " + std::to_string(channels->size()) + " channel(s) with " + std::to_string(objects) +
      " object(s) (" + format_bytes(bytes) + ") from " + std::to_string(links) +
      " session link(s), every membership and invitation, and the workspace itself. Nothing changed.\n  Workspace store: " +
      std::to_string(store_objects) + " object(s), " + format_bytes(store_bytes) + ".\n  " + lines +
      "\n  Without --dry-run the deletion is immediate and irreversible; every member's machine clears its copies at its next sync (a machine that never syncs again keeps its bytes). `--export` freezes and exports first; nothing is exported otherwise.";
  print_json_or_text(
      json, text,
      Json{{"workspace",
            {{"id", workspace.id}, {"name", workspace.name}, {"state", workspace_state(workspace)}}},
           {"dry_run", true},
           {"channels", std::move(entries)},
           {"store", {{"object_count", store_objects}, {"total_bytes", store_bytes}}},
           {"object_count", objects},
           {"total_bytes", bytes},
           {"sessions_affected", links}});
  return {};
}

// Freezes, then exports a copy that says so; the note of a complete export.
Result<std::string> freeze_and_export(ApiClient& client, WorkspaceRow workspace, const std::string& user_id) {
  if (auto frozen = freeze_workspace(client, workspace.id); !frozen) return std::unexpected(frozen.error());
  // frozen_at is set from this machine's clock so export_workspace sees the workspace as frozen;
  // the row is a copy, so the caller's row is untouched.
  workspace.frozen_at = format_utc(now_unix());
  auto outcome = export_workspace(client, workspace, user_id);
  if (!outcome) return std::unexpected(outcome.error());
  // Any incomplete channel fails the whole command before delete_workspace runs, leaving the
  // workspace frozen but not deleted. The message lists each incomplete channel, separated by
  // semicolons.
  if (!outcome->incomplete.empty()) {
    std::string lines;
    for (const auto& incomplete : outcome->incomplete)
      lines.append(lines.empty() ? "" : "; ").append(incomplete_channel_text(incomplete));
    return std::unexpected(CommandError::api(
        "the export of '" + display_text(workspace.name) + "' is partial (" +
        std::to_string(outcome->incomplete.size()) + " channel(s) not complete: " + lines +
        "); the workspace stays frozen and is not deleted — re-run `korvel workspace export` until it completes, then delete."));
  }
  return "Exported first to " + outcome->dir.string() + ": " + std::to_string(outcome->channels_exported) +
         " channel(s), " + std::to_string(outcome->file_count) + " file(s), " +
         format_bytes(outcome->total_bytes) + ".";
}

// Running totals for one deletion, added to by purge_one_channel and by the caller after
// empty_workspace_store, and reported at the end.
struct Tally {
  std::uint64_t channels_purged = 0;
  std::uint64_t objects_deleted = 0;
  std::uint64_t mirrors_removed = 0;
};

// One channel's deletion in workspace-purge mode, counted into the tally.
Status purge_one_channel(ApiClient& client, const DeletedChannel& channel, Tally& tally) {
  // The id is checked before anything is deleted, so an id that could not name a mirror stops the
  // command before any of that channel's objects go.
  auto id = SafeId::check("channel id", channel.id);
  if (!id) return std::unexpected(id.error());
  auto d =
      delete_channel(client, channel.id, channel.name, DeletionScope::WorkspacePurge, DeletionRun::DeleteNow);
  if (!d) return std::unexpected(d.error());
  // Objects are deleted from the channel bucket, then from the store bucket, and only then is the
  // channel purged on the backend. A failure in either batch returns before purge_channel, and
  // before the channel is counted as purged.
  auto channel_objects = delete_prefixes_in_batches(client, d->bucket_id, d->keys);
  if (!channel_objects) return std::unexpected(channel_objects.error());
  tally.objects_deleted += *channel_objects;
  auto store_objects = delete_prefixes_in_batches(client, d->store_bucket_id, d->store_keys);
  if (!store_objects) return std::unexpected(store_objects.error());
  tally.objects_deleted += *store_objects;
  if (auto purged = purge_channel(client, channel.id); !purged) return std::unexpected(purged.error());
  // A mirror that was not removed is simply not counted; it does not fail the command.
  if (remove_deleted_channel_mirror(*id).removed) tally.mirrors_removed += 1;
  tally.channels_purged += 1;
  return {};
}

// Clears the stored default only when it names this workspace; a failed clear reads as not
// cleared.
bool clear_default_if(const std::string& workspace_id) {
  auto configured = read_default_workspace();
  if (!configured || configured->id != workspace_id) return false;
  return clear_default_workspace().value_or(false);
}

}  // namespace

// Built from the same entry that dry_run puts into its JSON, so the text line and the JSON channel
// entry show the same values.
std::string channel_store_line(const Json& entry) {
  return "#" + display_text(json::get_string(entry, "name")) + " (" + json::get_string(entry, "state") +
         "): " + std::to_string(json::get_count(entry, "object_count")) + " object(s), " +
         format_bytes(json::get_count(entry, "total_bytes"));
}

Result<std::uint64_t> empty_workspace_store(ApiClient& client, const WorkspaceRow& workspace,
                                            std::uint64_t rounds) {
  auto stopped = [&](const std::string& why) {
    return std::unexpected(
        CommandError::api("stopped emptying the store of '" + display_text(workspace.name) + "': " + why +
                          "; the workspace stays in deletion — run the command again to resume."));
  };
  std::uint64_t deleted = 0;
  std::vector<std::string> previous;
  // The round limit is tested before listing. With rounds 2, rounds 0 and 1 list and delete, and
  // on reaching 2 the call stops with an error; with rounds 0 it stops before listing anything.
  for (std::uint64_t round = 0;; ++round) {
    if (round == rounds) return stopped(std::to_string(rounds) + " rounds did not empty it");
    auto remaining = store_remaining(client, workspace.id);
    if (!remaining) return std::unexpected(remaining.error());
    // An empty listing ends the loop with the running count, so a store that is already empty
    // costs one listing and no deletions.
    if (remaining->keys.empty()) return deleted;
    // Deleting them again would change nothing: the loop would never end.
    if (round > 0 && remaining->keys == previous)
      return stopped("the same " + std::to_string(previous.size()) +
                     " key(s) were listed again after their deletion");
    // Keys are compared as whole ordered lists, so a listing that drops or reorders even one key
    // counts as progress.
    auto count = delete_objects_by_prefix(client, remaining->bucket_id, remaining->keys);
    if (!count) return std::unexpected(count.error());
    deleted += *count;
    if (!remaining->more) return deleted;
    // The keys are kept only when the round said there were more, for the next round's comparison.
    previous = std::move(remaining->keys);
  }
}

Status cmd_workspace_delete(const workspace_cmd::Delete& command) {
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotIdentified);
  if (!target) return std::unexpected(target.error());
  ApiClient& client = target->client;
  const WorkspaceRow& workspace = target->workspace;
  // The id must match byte for byte; giving the name, or the id in a different case, is refused as
  // a usage error.
  if (command.confirm != workspace.id)
    return std::unexpected(CommandError::usage(
        "`--confirm " + command.confirm + "` does not match the workspace id " + display_text(workspace.id) +
        " ('" + display_text(workspace.name) +
        "'): type the id exactly to confirm its deletion (`korvel workspace list --json` shows ids)."));
  const std::string user_id = client.user_id();
  // An empty user id never counts as the owner, even against an empty created_by.
  if (user_id.empty() || user_id != workspace.created_by)
    return std::unexpected(
        CommandError::usage("Only the owner of '" + display_text(workspace.name) +
                            "' deletes it; `korvel workspace leave` is the member's way out."));
  // The dry run comes after both checks, so it previews only what this caller could actually do.
  if (command.dry_run) return dry_run(client, workspace, command.json);

  // A workspace already marked deleting is a resumed run; --export then makes no new export and
  // only adds the note.
  const bool resumed = workspace.deleting_at.has_value();
  std::optional<std::string> note;
  if (command.export_ && resumed) {
    note =
        "The deletion had already started, so no new export was made; an export made before it stays as it is.";
  } else if (command.export_) {
    auto exported = freeze_and_export(client, workspace, user_id);
    if (!exported) return std::unexpected(exported.error());
    note = std::move(*exported);
  }

  auto deletion = delete_workspace(client, workspace.id);
  if (!deletion) return std::unexpected(deletion.error());
  Tally tally;
  for (const DeletedChannel& channel : deletion->channels)
    if (auto purged = purge_one_channel(client, channel, tally); !purged) return purged;
  // Each step returns on failure, so purge_workspace is reached only after every channel was
  // purged and the store emptied.
  auto emptied = empty_workspace_store(client, workspace);
  if (!emptied) return std::unexpected(emptied.error());
  tally.objects_deleted += *emptied;
  auto purge = purge_workspace(client, workspace.id);
  if (!purge) return std::unexpected(purge.error());
  const bool default_cleared = clear_default_if(workspace.id);

  std::string text =
      "Deleted workspace '" + display_text(deletion->name) + "' (" + display_text(workspace.id) +
      "): " + std::to_string(tally.channels_purged) + " channel(s) purged (" +
      std::to_string(tally.objects_deleted) +
      " object(s) removed); every membership and invitation is gone." + (note ? "\n  " + *note : "") +
      "\n  Every member's machine clears its copies of these channels at its next sync (the members at the purge are recorded for that); a machine that never syncs again keeps its bytes.\n  "
      "Local mirrors removed here: " +
      std::to_string(tally.mirrors_removed) + "." +
      (default_cleared ? "\n  It was your default workspace; the default is cleared." : "");
  // exported is true only when this run made a new export, which never happens on a resumed run.
  print_json_or_text(command.json, text,
                     Json{{"workspace", {{"id", workspace.id}, {"name", deletion->name}}},
                          {"started", deletion->started},
                          {"channels_purged", tally.channels_purged},
                          {"objects_deleted", tally.objects_deleted},
                          {"purged", purge->purged},
                          {"already", purge->already},
                          {"exported", command.export_ && !resumed},
                          {"resumed", resumed},
                          {"local_mirrors_removed", tally.mirrors_removed},
                          {"default_cleared", default_cleared}});
  return {};
}

}  // namespace korvel
