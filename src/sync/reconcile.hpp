// Planning one workspace's part of a tick: which channels may be worked on
// and with which session rows, which snapshot each followed session has on
// the server, and where this user's own sessions can be read from here.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/api.hpp"
#include "backend/rows.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/lifecycle.hpp"
#include "store/checkpoint.hpp"
#include "store/store_rpc.hpp"
#include "sync/links.hpp"
#include "sync/plan.hpp"

namespace korvel {

// One channel the workspace pass may work on.
struct PassChannel {
  SessionLink link;
  std::vector<LinkedSession> rows;        // as list_channel_sessions returned them
  std::optional<AdmissionTicket> ticket;  // none in a dry run
  std::filesystem::path mirror_dir;
};

// One of this user's sessions with a readable source: its transcript, or a
// verified mirror copy (which has a sha256).
struct LocalSession {
  LocalTranscript source;
  LinkedSession row;
};

struct MissingSession {
  std::string session_id;
  std::string vendor_session_id;

  bool operator==(const MissingSession&) const = default;
};

struct ReconcilePlan {
  std::vector<PassChannel> channels;         // active and admitted, in link order
  std::vector<MissingSession> missing;       // ascending by session id
  std::map<std::string, DownloadJob> views;  // followed sessions, first channel wins
  std::map<std::string, LocalSession> local_sessions;
  std::vector<std::string> covered_fallbacks;  // mirror-copy sources that views also hold
};

// The download of one view row: "g{generation}:{committed_us}:{layout
// sha256}" as its layout tag when the row follows the session, else
// "g{generation}:pin{segments}:{total sha256}".
DownloadJob download_job_from_view(const ChannelView& view);

// Reads the links' channels (all of one workspace) and plans them. A
// channel with a state word, a refused admission or views refused for
// access is skipped; any other failure to read session rows or views ends
// the reconcile. A dry run asks for no admission. Writes nothing.
// Planning for a sync, each channel admitted first, or for a dry run.
enum class ReconcileRun { Admitted, DryRun };
Result<ReconcilePlan> reconcile_mirrors(ApiClient& client, const std::vector<const SessionLink*>& links,
                                        const std::string& user_id,
                                        const std::optional<LifecycleClaim>& claim, ReconcileRun run);

}  // namespace korvel
