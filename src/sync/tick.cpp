#include "sync/tick.hpp"

#include <algorithm>

#include "backend/cooldown.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "platform/heap.hpp"
#include "sync/channel_sync.hpp"
#include "sync/cursors.hpp"
#include "sync/tick_bookkeeping.hpp"
#include "sync/workspace_prep.hpp"

namespace korvel {
namespace {

using Group = std::vector<const SessionLink*>;

// The links in channel order: after the channel the tick cursor names.
std::vector<const SessionLink*> channel_order(const std::vector<SessionLink>& links, bool dry_run) {
  std::vector<const SessionLink*> order;
  order.reserve(links.size());
  for (const SessionLink& link : links) order.push_back(&link);
  if (dry_run) return order;  // a dry run neither reads nor moves the cursor
  if (auto after = read_tick_cursor())
    rotate_after(order, *after, [](const SessionLink* link) { return link->channel_id.str(); });
  return order;
}

// The links of each workspace, workspaces in order of their first link,
// links in the given order.
std::vector<Group> workspace_groups(const std::vector<const SessionLink*>& order) {
  std::vector<Group> groups;
  for (const SessionLink* link : order) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return g.front()->workspace_id == link->workspace_id; });
    if (group == groups.end())
      groups.push_back({link});
    else
      group->push_back(link);
  }
  return groups;
}

// The state of one tick, for the whole call.
class Tick {
 public:
  Tick(ApiClient& client, const std::string& user_id, TickOptions options)
      : client_(client), user_id_(user_id), options_(std::move(options)), lock_(std::move(options_.lock)) {
    if (!options_.sync_channel) options_.sync_channel = sync_channel;
    outcome_.dry_run = options_.dry_run;
  }

  std::expected<TickOutcome, TickFailure> run(const std::vector<SessionLink>& links) {
    for (const Group& group : workspace_groups(channel_order(links, options_.dry_run))) {
      if (auto done = run_workspace(group); !done) return fail(std::move(done.error()));
    }
    if (!options_.dry_run) {
      keep_cursor();
      if (auto note = cooldown_note(*client_.state); note && !outcome_.reports.empty())
        add_error(outcome_.reports.front(), note->text, note->cls);
    }
    lock_.reset();
    return std::move(outcome_);
  }

 private:
  std::expected<TickOutcome, TickFailure> fail(TickFailure failure) {
    lock_.reset();
    return std::unexpected(std::move(failure));
  }

  // Takes the machine sync lock when the tick holds none.
  Status hold_lock() {
    if (lock_) return {};
    auto lock = acquire_sync_lock("sync", options_.lock_wait_secs, options_.clock.get());
    if (!lock) return std::unexpected(lock.error());
    lock_ = std::move(*lock);
    return {};
  }

  // Joins the workspace's pass, never while holding the machine sync lock.
  void join(WorkspacePassHandle& pass) {
    lock_.reset();
    pass.join(options_.probe);
  }

  std::expected<void, TickFailure> run_workspace(const Group& group) {
    WorkspacePassHandle pass;
    if (options_.dry_run) {
      auto planning = prepare_workspace(client_, group, user_id_, {options_.origin, std::nullopt, true});
      if (!planning) return std::unexpected(TickFailure{{}, std::move(planning.error())});
      pass = WorkspacePassHandle(std::move(planning->planning));
    } else if (!active_cooldown(*client_.state, now_unix()) && !outcome_.budget_spent) {
      if (auto held = hold_lock(); !held) return std::unexpected(TickFailure{{}, std::move(held.error())});
      auto planning = prepare_workspace(client_, group, user_id_, {options_.origin, options_.claim, false});
      if (!planning) return workspace_failed(group, std::move(planning.error()));
      pass = WorkspacePassHandle(std::move(planning->planning));
      // The pass publishes beside the channel syncs; its workers wait for
      // the machine sync lock only in short sections.
      if (planning->pass) pass.start(client_, std::move(*planning->pass), options_.budget, options_.pass);
    }

    for (const SessionLink* link : group) {
      if (auto done = run_channel(*link, pass); !done) {
        lock_.reset();
        pass.abandon(options_.probe);  // its thread must end before the tick does
        return done;
      }
    }
    join(pass);
    return {};
  }

  // A failed preparation: every channel of the workspace takes the failure.
  std::unexpected<TickFailure> workspace_failed(const Group& group, CommandError error) {
    lock_.reset();
    TickFailure failure{{}, std::move(error)};
    for (const SessionLink* link : group)
      if (record_tick_health(link->channel_id.str(), failure.error, options_.claim))
        failure.health_recorded.push_back(link->channel_id.str());
    keep_cursor();
    return std::unexpected(std::move(failure));
  }

  std::expected<void, TickFailure> run_channel(const SessionLink& link, WorkspacePassHandle& pass) {
    if (!options_.dry_run) {
      if (auto cooldown = active_cooldown(*client_.state, now_unix())) {
        defer(link, pass, "cooldown", cooldown->until_unix);
        return {};
      }
      if (outcome_.budget_spent) {
        defer(link, pass, "budget", 0);
        return {};
      }
      if (auto held = hold_lock(); !held) return std::unexpected(TickFailure{{}, std::move(held.error())});
    }
    auto synced = options_.sync_channel(client_, link,
                                        ChannelSyncArgs{.user_id = user_id_,
                                                        .dry_run = options_.dry_run,
                                                        .origin = options_.origin,
                                                        .lock = std::move(lock_),
                                                        .budget = options_.budget,
                                                        .claim = options_.claim,
                                                        .workspace = pass,
                                                        .probe = options_.probe});
    lock_.reset();  // whatever was moved in belongs to the channel sync now
    if (!synced) {
      TickFailure failure{{}, std::move(synced.error())};
      if (!options_.dry_run) {
        if (record_tick_health(link.channel_id.str(), failure.error, options_.claim))
          failure.health_recorded.push_back(link.channel_id.str());
        keep_cursor();
      }
      return std::unexpected(std::move(failure));
    }
    lock_ = std::move(synced->lock);
    if (!options_.dry_run) cursor_ = link.channel_id.str();
    outcome_.reports.push_back(std::move(synced->report));
    if (options_.budget.spent()) outcome_.budget_spent = true;
    return {};
  }

  // A channel the tick must not run now: its report says why, and the
  // pass's results (joined first) are all it carries.
  void defer(const SessionLink& link, WorkspacePassHandle& pass, std::string_view reason, double until) {
    lock_.reset();
    ChannelSyncReport report;
    report.channel_id = link.channel_id.str();
    report.channel_name = link.channel_name;
    report.workspace_name = link.workspace_name;
    report.mirror_path = channel_mirror_dir(link.channel_id).string();
    report.skipped = std::string(reason);
    report.cooldown_until_unix = until;
    defer_with_pass(pass, report, link, options_.claim, options_.probe);
    outcome_.reports.push_back(std::move(report));
  }

  // Where the next tick starts. A cursor not written only restarts the
  // next tick at its first channel.
  void keep_cursor() {
    if (cursor_) (void)write_tick_cursor(*cursor_);
  }

  ApiClient& client_;
  const std::string& user_id_;
  TickOptions options_;
  std::optional<SyncLock> lock_;
  std::optional<std::string> cursor_;  // the last channel whose sync returned
  TickOutcome outcome_;
};

}  // namespace

std::expected<TickOutcome, TickFailure> run_sync_tick(ApiClient& client,
                                                      const std::vector<SessionLink>& links,
                                                      const std::string& user_id, TickOptions options) {
  // A publication frees large blocks (reads, answers) and then holds its
  // part buffers beside the transcript's scan: with the allocator's moving
  // threshold, blocks up to the largest freed come from its pools, whose
  // pages the process keeps, and a larger upload keeps more of them.
  return_large_blocks_to_system();
  // Its threads (the part workers, the early copy and the readers beside
  // it) would each keep a heap of their own, and more of them the longer
  // the copy overlaps the upload.
  share_one_heap_between_threads();
  return Tick(client, user_id, std::move(options)).run(links);
}

}  // namespace korvel
