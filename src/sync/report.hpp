// One channel's result of a tick, and its JSON form for `sync --json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/session_facts.hpp"
#include "foundation/error_class.hpp"
#include "foundation/fault_record.hpp"
#include "metrics/usage_event.hpp"
#include "util/json.hpp"

namespace korvel {

struct TransferStats {
  std::uint64_t full = 0;
  std::uint64_t delta = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t client_bytes = 0;

  bool operator==(const TransferStats&) const = default;
};

// A session left for a later tick, with its reason word (none: it failed).
struct RemainingSession {
  std::string session;
  std::optional<std::string> reason;
  bool upload = false;  // an upload's row; else a download's

  bool operator==(const RemainingSession&) const = default;
};

struct SessionFault {
  std::string session;  // empty for a failure of the whole workspace pass
  FaultRecord fault;
};

struct SessionIdentityPair {
  std::string client;
  std::string vendor_session_id;

  bool operator==(const SessionIdentityPair&) const = default;
};

// A session the tick scanned: what its usage events say of it.
struct SessionRow {
  std::string session_id;  // the client's own session id
  SessionFacts facts;
  ClientContext context;
};

struct ChannelSyncReport {
  std::string channel_id;
  std::string channel_name;
  std::string workspace_name;
  std::string mirror_path;
  std::vector<std::string> uploaded;
  // Session ids; a dry run lists the planned "{session id}.jsonl" names.
  std::vector<std::string> downloaded;
  std::vector<std::string> missing_local;
  std::vector<std::string> errors;  // appended through add_error
  std::vector<std::string> retired;
  std::vector<std::string> legacy_renames;
  std::vector<std::string> reclaim_failed;
  std::vector<SessionFault> session_faults;
  std::vector<FaultRecord> faults;
  std::vector<FaultRecord> backoff_faults;
  std::vector<FaultRecord> download_faults;  // downloads of this tick that failed
  std::vector<RemainingSession> remaining;
  std::vector<std::string> in_progress;
  std::vector<std::string> mirror_resets;
  std::vector<SessionFault> obligation_faults;
  std::vector<SessionIdentityPair> listed_identities;
  std::vector<SessionIdentityPair> blocked_identities;
  std::vector<Json> engagement;
  std::vector<SessionRow> sessions;
  std::optional<std::string> skipped;
  std::uint64_t up_to_date = 0;
  std::uint64_t blocking_failures = 0;
  TransferStats upload_transfer;
  TransferStats download_transfer;
  std::uint64_t reclaimed = 0;
  std::uint64_t remaining_count = 0;
  std::uint64_t unparked_remaining = 0;
  std::uint64_t waiting_obligations = 0;
  std::uint64_t backoff_count = 0;
  double earliest_retry_unix = 0;
  double cooldown_until_unix = 0;
  std::uint64_t parked_transfers = 0;
  std::uint64_t staged_count = 0;
  std::uint64_t staged_parked = 0;
  double staged_oldest_unix = 0;
  double staged_next_retry_unix = 0;
  bool manifest_updated = false;
  // The class of the failure errors.front() tells of, as it was built.
  std::optional<ErrorClass> error_class;
};

// Appends an error line with the class of the failure it tells of. The
// first line's class is the channel's in its health and its tick event.
void add_error(ChannelSyncReport& report, std::string line, ErrorClass cls);
// Appends "{context}: {error's text}" (the text alone without a context),
// classed by the error's fields.
void add_error(ChannelSyncReport& report, const CommandError& error, std::string_view context = {});
// The class of the first error line: "other" for a line added without one.
ErrorClass first_error_class(const ChannelSyncReport& report);

// {"full","delta","logical_bytes","client_bytes"}.
Json transfer_stats_json(const TransferStats& stats);
// {"channels": [one object per report], "dry_run"}; skipped, retired,
// reclaimed and reclaim_failed appear only when set.
Json sync_report_json(const std::vector<ChannelSyncReport>& reports, bool dry_run);

}  // namespace korvel
