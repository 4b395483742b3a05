/*
 * Carries out `channel delete`. It finds the channel id, from a pending purge record if there is
 * one and otherwise by name, and asks the backend for a deletion answer: only a plan on a dry run,
 * a started deletion otherwise. Then it writes a purge record, deletes the answer's keys from the
 * channel's bucket and the workspace store in batches, asks the backend to purge the channel,
 * removes the record and finally this machine's mirror. A failure between writing and removing the
 * record leaves it for a later run, which reuses its id and, on a refusal, tries
 * finish_already_deleted.
 */
#include "admin/channel_delete.hpp"

#include <algorithm>
#include <cstdio>

#include "admin/purge_records.hpp"
#include "admin/workspace.hpp"
#include "backend/operations.hpp"
#include "backend/selects.hpp"
#include "backend/storage.hpp"
#include "facts/join_baselines.hpp"
#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "sync/purge.hpp"
#include "util/display.hpp"

namespace korvel {
namespace {

// The earliest pending deletion of this name in this workspace, if any.
std::optional<PurgeState> pending_record(const WorkspaceRow& workspace, const std::string& name) {
  // Several records can match one workspace and name; the stable sort on started_at puts the
  // earliest first, and records with equal start times keep their listing order.
  std::vector<PurgeState> records = list_purge_records(purges_dir(), workspace.id, name);
  if (records.empty()) return std::nullopt;
  std::ranges::stable_sort(records, {}, &PurgeState::started_at);
  return records.front();
}

std::string dry_run_text(const ChannelDeletion& d, const std::string& name, const WorkspaceRow& workspace) {
  return "Dry run: deleting #" + name + " from '" + display_text(workspace.name) + "' would remove " +
         std::to_string(d.store_object_count) + " object(s) (" + format_bytes(d.store_bytes) + ") of " +
         std::to_string(d.store_sessions) + " session(s) from the workspace store, " +
         std::to_string(d.object_count) + " object(s) (" + format_bytes(d.total_bytes) +
         ") an older release left in the channel's own bucket, and the channel itself; " +
         std::to_string(d.kept_sessions) + " session(s) (" + format_bytes(d.kept_bytes) +
         ") stay in the store because another channel still shows them. Nothing changed.\n  Without --dry-run the deletion is immediate and irreversible; every member's local copy of #" +
         name + " is cleared at their next sync (a machine that never syncs again keeps its bytes).";
}

// Adds the mirror outcome to either JSON report; local_mirror_error is null when the removal
// worked or there was nothing to remove.
Json mirror_json(Json value, const MirrorRemoval& mirror) {
  value["local_mirror_removed"] = mirror.removed;
  value["local_mirror_error"] = mirror.error ? Json(*mirror.error) : Json(nullptr);
  return value;
}

// After a refused deletion with a record: the channel may be gone already,
// by an earlier run whose record outlived its purge. Gives the report
// when it is; otherwise the caller returns the refusal.
std::optional<Status> finish_already_deleted(ApiClient& client, const PurgeState& record,
                                             const WorkspaceRow& workspace, const std::string& name,
                                             bool json) {
  // The purge call is the check: only an answer saying purged or already purged counts as proof
  // the channel is gone. An error or any other answer gives nullopt, and the caller returns the
  // original refusal.
  auto purge = purge_channel(client, record.channel_id.str());
  if (!purge || !(purge->purged || purge->already)) return std::nullopt;
  // The record goes only after the purge is confirmed; if its removal fails, that error is the
  // result and the mirror is not touched.
  if (auto removed = remove_purge_record(record.channel_id); !removed) return removed;
  MirrorRemoval mirror = remove_deleted_channel_mirror(record.channel_id);
  std::string text = "#" + name + " in '" + display_text(workspace.name) +
                     "' had already been deleted; the pending purge record is cleared.\n  " + mirror.message;
  print_json_or_text(json, text,
                     mirror_json(Json{{"workspace", workspace_json(workspace)},
                                      {"channel", {{"id", record.channel_id.str()}, {"name", name}}},
                                      {"purged", true},
                                      {"already", true}},
                                 mirror));
  return Status{};
}

// Objects actually deleted per bucket, which can differ from the planned counts in
// ChannelDeletion, plus the purge answer and the mirror outcome; the reports show planned and
// deleted side by side.
struct Deleted {
  std::uint64_t channel_objects = 0;
  std::uint64_t store_objects = 0;
  PurgeOutcome purge;
  MirrorRemoval mirror;
};

std::string done_text(const ChannelDeletion& d, const Deleted& done, const std::string& name,
                      const WorkspaceRow& workspace) {
  std::string kept = d.kept_sessions == 0 ? std::string()
                                          : "; " + std::to_string(d.kept_sessions) + " session(s) (" +
                                                format_bytes(d.kept_bytes) +
                                                ") stay in the store, still shown by another channel";
  // takeover is tested before started, so a takeover always reads as one; a deletion this run
  // started itself, without a takeover, adds no note.
  std::string how = d.takeover   ? "\n  (taken over from the member who started it)"
                    : !d.started ? "\n  (continued a deletion started earlier)"
                                 : "";
  return "Deleted #" + name + " from '" + display_text(workspace.name) +
         "': " + std::to_string(done.store_objects) + " store object(s) (" + format_bytes(d.store_bytes) +
         ") of " + std::to_string(d.store_sessions) + " session(s) removed" + kept + "; " +
         std::to_string(done.channel_objects) + " object(s) (" + format_bytes(d.total_bytes) +
         ") of an older release removed from the channel's own bucket; the channel is gone for every member." +
         how + "\n  Other members' machines clear their local copy of #" + name +
         " at their next sync; a machine that never syncs again keeps its bytes.\n  " + done.mirror.message;
}

Json done_json(const ChannelDeletion& d, const Deleted& done, const std::string& name,
               const WorkspaceRow& workspace) {
  Json store = {{"bucket_id", d.store_bucket_id},
                {"objects_planned", d.store_object_count},
                {"objects_deleted", done.store_objects},
                {"total_bytes", d.store_bytes},
                {"sessions", d.store_sessions},
                {"kept_sessions", d.kept_sessions},
                {"kept_bytes", d.kept_bytes}};
  return mirror_json(Json{{"workspace", workspace_json(workspace)},
                          {"channel", {{"id", d.channel_id}, {"name", name}, {"bucket_id", d.bucket_id}}},
                          {"objects_planned", d.object_count},
                          {"objects_deleted", done.channel_objects},
                          {"total_bytes", d.total_bytes},
                          {"sessions_affected", d.sessions_affected},
                          {"store", std::move(store)},
                          {"started", d.started},
                          {"takeover", d.takeover},
                          {"purged", done.purge.purged},
                          {"already", done.purge.already}},
                     done.mirror);
}

}  // namespace

Result<std::uint64_t> delete_prefixes_in_batches(ApiClient& client, const std::string& bucket,
                                                 const std::vector<std::string>& names) {
  std::uint64_t deleted = 0;
  // Walks the names in steps of kPrefixBatch, and the last batch takes what is left: 2500 names go
  // out as 1000, 1000 and 500. The result sums what each call reports deleted.
  for (std::size_t at = 0; at < names.size(); at += kPrefixBatch) {
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kPrefixBatch, names.size() - at)));
    auto count = delete_objects_by_prefix(client, bucket, batch);
    if (!count) return std::unexpected(count.error());
    deleted += *count;
  }
  return deleted;
}

MirrorRemoval remove_deleted_channel_mirror(const SafeId& channel_id) {
  // The time is taken once, before the mirror purge waits, and is stamped on the join records
  // whether the purge worked or not.
  const std::string now = format_utc(now_unix());
  // A success carries whether there was a mirror to remove, which picks the report line and the
  // removed flag.
  auto purged = purge_channel_mirror(channel_id.str(), kMirrorPurgeWaitSecs);
  if (purged) {
    // The channel is gone either way; a join record left unmarked is
    // marked by the next sync.
    (void)mark_channel_joins_gone(channel_id, now, true);
    return {*purged ? "Local mirror removed: " + channel_mirror_dir(channel_id).string()
                    : "No local mirror of it on this machine.",
            *purged, std::nullopt};
  }
  (void)mark_channel_joins_gone(channel_id, now, false);  // as above: the next sync marks the rest
  const std::string& why = purged.error().text;
  print_warning("the channel is deleted, but its local mirror could not be removed: " + why +
                "; the next sync retries.");
  return {"Local mirror NOT removed (" + why +
              "); the next sync retries: " + channel_mirror_dir(channel_id).string(),
          false, why};
}

Json channel_delete_json(const ChannelDeletion& d, const WorkspaceRow& workspace) {
  Json store = {{"bucket_id", d.store_bucket_id},
                {"object_count", d.store_object_count},
                {"total_bytes", d.store_bytes},
                {"sessions", d.store_sessions},
                {"kept_sessions", d.kept_sessions},
                {"kept_bytes", d.kept_bytes},
                {"keys", d.store_keys}};
  return Json{
      {"workspace", workspace_json(workspace)},
      {"channel",
       {{"id", d.channel_id}, {"name", d.name}, {"bucket_id", d.bucket_id}, {"archived", d.archived}}},
      {"dry_run", d.dry_run},
      {"object_count", d.object_count},
      {"total_bytes", d.total_bytes},
      {"sessions_affected", d.sessions_affected},
      {"keys", d.keys},
      {"store", std::move(store)}};
}

Status cmd_channel_delete(const channel_cmd::Delete& command) {
  auto valid = validate_channel_name(command.name);
  if (!valid) return std::unexpected(valid.error());
  const std::string& name = *valid;
  // Compared with the validated name, so --confirm must match the name exactly as
  // validate_channel_name returned it; this refusal comes before the workspace is opened.
  if (command.confirm != name)
    return std::unexpected(CommandError::usage("`--confirm " + command.confirm + "` does not match #" + name +
                                               ": type the channel name exactly to confirm its deletion."));
  auto target = open_workspace(command.workspace, UnknownWorkspace::NotMember);
  if (!target) return std::unexpected(target.error());
  ApiClient& client = target->client;
  const WorkspaceRow& workspace = target->workspace;

  // A pending record supplies the id, so a resumed deletion does not depend on finding the channel
  // by name.
  const std::optional<PurgeState> pending = pending_record(workspace, name);
  std::string channel_id;
  if (pending) {
    channel_id = pending->channel_id.str();
  } else {
    auto channel = find_channel(client, workspace.id, name);
    if (!channel) return std::unexpected(channel.error());
    channel_id = channel->id;
  }

  // The dry run asks for the same answer with DryRun and only prints it: no record is written and
  // no object is deleted.
  if (command.dry_run) {
    auto plan = delete_channel(client, channel_id, name, DeletionScope::Channel, DeletionRun::DryRun);
    if (!plan) return std::unexpected(plan.error());
    print_json_or_text(command.json, dry_run_text(*plan, name, workspace),
                       channel_delete_json(*plan, workspace));
    return {};
  }

  auto deletion = delete_channel(client, channel_id, name, DeletionScope::Channel, DeletionRun::DeleteNow);
  if (!deletion) {
    // Only when a record existed is a refusal checked against an earlier finished deletion;
    // otherwise the backend's error is returned as is.
    if (pending)
      if (auto already = finish_already_deleted(client, *pending, workspace, name, command.json))
        return *already;
    return std::unexpected(deletion.error());
  }
  const ChannelDeletion& d = *deletion;
  // The id from the answer is checked before it names the purge record and the mirror directory.
  auto id = SafeId::check("channel id", d.channel_id);
  if (!id) return std::unexpected(id.error());

  // Written before any object is deleted, with the planned object count, so an interrupted run
  // leaves something for the next run of the same workspace and name to find.
  if (auto recorded =
          open_purge_record({*id, name, workspace.id, d.bucket_id, format_utc(now_unix()), d.object_count});
      !recorded)
    return recorded;
  Deleted done;
  // The channel's own bucket goes first, then the store; any failure returns at once with the
  // record left in place.
  auto channel_objects = delete_prefixes_in_batches(client, d.bucket_id, d.keys);
  if (!channel_objects) return std::unexpected(channel_objects.error());
  done.channel_objects = *channel_objects;
  auto store_objects = delete_prefixes_in_batches(client, d.store_bucket_id, d.store_keys);
  if (!store_objects) return std::unexpected(store_objects.error());
  done.store_objects = *store_objects;
  auto purge = purge_channel(client, id->str());
  if (!purge) return std::unexpected(purge.error());
  done.purge = *purge;
  // After this point nothing can fail the command: the mirror removal reports problems in its
  // result instead.
  if (auto removed = remove_purge_record(*id); !removed) return removed;
  done.mirror = remove_deleted_channel_mirror(*id);
  print_json_or_text(command.json, done_text(d, done, name, workspace), done_json(d, done, name, workspace));
  return {};
}

}  // namespace korvel
