// One session's publication during a workspace pass: from "due" to
// "committed in the store and visible in every channel mirror that links
// it". Every job ends in exactly one PublishOutcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/api.hpp"
#include "backend/transport.hpp"
#include "facts/transcript_scan.hpp"
#include "foundation/channel_epochs.hpp"
#include "foundation/wait_clock.hpp"
#include "store/store_client.hpp"
#include "store/upload_driver.hpp"
#include "sync/budget.hpp"
#include "sync/plan.hpp"
#include "sync/reconcile.hpp"

namespace korvel {

// A failure after the commit, which does not undo the publication.
struct PublishWarning {
  std::string channel_id;  // empty for work on the store itself
  std::string stage;       // "materialize" or "publish"
  CommandError error;
};

struct ReclaimReport {
  std::vector<std::string> failures;
  std::uint64_t deleted = 0;
  double next_due_unix = 0;
};

struct PublishOutcome {
  struct Published {
    std::vector<PublishWarning> warnings;  // in the order they arose
    std::optional<ReclaimReport> reclaim;  // when a reclaim ran
    PublishReceipt receipt;
    std::optional<TranscriptScan> scan;  // of the published snapshot, when it could be read
  };
  struct Incomplete {
    std::string reason;
    std::uint64_t bytes_sent = 0;
  };
  // "budget", "cooldown", "channel_locked", "locked" or "slots".
  struct Deferred {
    std::string reason;
  };
  // The store has the transcript already. A channel linking the session
  // whose mirror lacked that snapshot got it from the transcript; warnings
  // are the channels that could not.
  struct UpToDate {
    std::vector<PublishWarning> warnings;
  };
  struct Failed {
    CommandError error;
    bool unrecorded = false;  // refused access or PL005: upload.json was left as it was
  };
  std::variant<Published, Incomplete, Deferred, UpToDate, Failed> value;

  // "published", "incomplete", "deferred", "up_to_date" or "failed".
  std::string_view word() const;
  // Bytes sent by a Published or Incomplete job, else 0.
  std::uint64_t client_bytes() const;
  const Failed* failed() const { return std::get_if<Failed>(&value); }
  // The warnings of a Published or UpToDate job, else none.
  const std::vector<PublishWarning>* warnings() const;
};

// One call of the upload driver for the job, with the layout it should
// take as known and the pin policy.
using DriveFn = std::function<Result<DriveOutcome>(const std::optional<KnownLayout>&, PinPolicy)>;

// What every job of one pass shares, read-only.
struct PublishContext {
  const StorageContext& storage;
  const StoreClient& store;
  SafeId workspace_id;
  std::string bucket_id;
  const std::vector<PassChannel>& channels;
  std::map<std::string, const LinkedSession*> rows;  // the session's own row, by session id
  std::map<std::string, KnownLayout> known;          // the layout each followed session has now
  std::filesystem::path store_dir;
  AdmissionTicket store_ticket;
  const TickBudget& budget;
  StopCheck stop_check;                          // "budget", "drain", "cooldown" or nothing
  StopCheck upload_stop_check;                   // "drain" or nothing
  std::uint64_t lock_wait_secs = 30;             // the store and channel locks
  std::uint64_t sync_lock_wait_secs = 90;        // the "sync publish" section
  const WaitClock& clock = steady_wait_clock();  // the staging lock's and the "sync publish" waits
  // drive_obligation over the job unless a test gives its own.
  std::function<DriveFn(const LocalTranscript&)> driver{};
};

// Runs one job to its end on the calling thread; never throws for a
// failure of its own: every failure is an outcome. Releases whatever it
// took before it returns.
PublishOutcome publish_session_step(const PublishContext& context, const LocalTranscript& job);

}  // namespace korvel
