/*
 * Folds the joined workspace pass into one channel's report, keeping only what concerns sessions
 * linked to that channel. fold_channel_outcomes indexes the channel's session rows by id and
 * records any pass-wide failure. It then hands each result naming the channel to a ChannelFold,
 * which sorts it by outcome kind into uploads, remaining rows, faults, blocks and transfer counts.
 * Waiting transfers, reclaims, listed sessions and missing sessions follow, each filtered through
 * the same index. The remaining rows appended during the call are added to remaining_count at the
 * end.
 */
#include "sync/fold.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/timefmt.hpp"
#include "sync/session_scans.hpp"
#include "sync/transfer_scans.hpp"

namespace korvel {
namespace {

using SessionIndex = std::map<std::string, const LinkedSession*>;

// A linear search keeps the first occurrence and the list order; an equal value is dropped, and
// the cost grows with the list's length.
template <typename T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

const LinkedSession* row_of(const SessionIndex& index, const std::string& id) {
  auto row = index.find(id);
  return row == index.end() ? nullptr : row->second;
}

// A session counts as linked when the channel holds its row and that row has no unlinked_at; a row
// that has left the channel is passed over by the waiting, reclaim, listing and missing loops.
bool linked(const SessionIndex& index, const std::string& id) {
  const LinkedSession* row = row_of(index, id);
  return row && !row->unlinked_at;
}

// Folds one session's result; remaining rows go to the report as they come.
class ChannelFold {
 public:
  // Keeps references to the report, the index and the channel id, so all three must outlive the
  // fold; fold_channel_outcomes holds them as locals for the whole loop.
  ChannelFold(ChannelSyncReport& report, const SessionIndex& index, const std::string& channel_id,
              std::uint64_t now)
      : report_(report), index_(index), channel_id_(channel_id), now_(now) {}

  void fold(const std::string& id, const PassSessionResult& result) {
    // Only the first channel a result lists counts its bytes and reclaims. A session published for
    // channels A and B adds its bytes once, in A's report, while both reports list it as uploaded.
    const bool primary = !result.channel_ids.empty() && result.channel_ids.front() == channel_id_;
    const PublishOutcome& outcome = result.outcome;
    if (const auto* published = std::get_if<PublishOutcome::Published>(&outcome.value)) {
      fold_published(id, *published, primary);
    } else if (const auto* incomplete = std::get_if<PublishOutcome::Incomplete>(&outcome.value)) {
      report_.remaining.push_back({id, incomplete->reason});
      // An incomplete upload that already moved bytes is also in progress; one that sent nothing
      // only stays remaining.
      if (incomplete->bytes_sent > 0) {
        report_.in_progress.push_back(id);
        if (primary) report_.upload_transfer.client_bytes += incomplete->bytes_sent;
      }
    } else if (const auto* deferred = std::get_if<PublishOutcome::Deferred>(&outcome.value)) {
      report_.remaining.push_back({id, deferred->reason});
    } else if (const auto* failure = outcome.failed()) {
      fold_failed(id, *failure, result);
    } else if (const auto* current = std::get_if<PublishOutcome::UpToDate>(&outcome.value)) {
      fold_warnings(id, current->warnings);
    }
  }

 private:
  void fold_published(const std::string& id, const PublishOutcome::Published& published, bool primary) {
    const PublishReceipt& receipt = published.receipt;
    if (primary) {
      if (published.reclaim) {
        report_.reclaimed += published.reclaim->deleted;
        for (const std::string& text : published.reclaim->failures) report_.reclaim_failed.push_back(text);
      }
      if (receipt.bytes_sent > 0) {
        // A receipt that is not an append counts as a full upload, any other as a delta; the
        // counters move only when bytes actually went out.
        ++(receipt.not_an_append ? report_.upload_transfer.full : report_.upload_transfer.delta);
        report_.upload_transfer.logical_bytes += receipt.size;
        report_.upload_transfer.client_bytes += receipt.bytes_sent;
      }
    }
    // The scan needs the session's row, so a session outside this channel's rows gets no scan even
    // when the result carries one.
    if (const LinkedSession* row = row_of(index_, id); row && published.scan)
      scan_session_into(report_, channel_id_, *row, *published.scan, now_unix());
    fold_warnings(id, published.warnings);
    report_.uploaded.push_back(id);
  }

  // The warnings of this channel (or of none): a copy not materialized
  // leaves the session unfinished here.
  void fold_warnings(const std::string& id, const std::vector<PublishWarning>& warnings) {
    std::size_t unfinished = 0;
    for (const PublishWarning& warning : warnings) {
      // A warning with no channel id applies to every channel; one naming another channel is left
      // to that channel's fold.
      if (!warning.channel_id.empty() && warning.channel_id != channel_id_) continue;
      record_fault(id, warning.error);
      add_error(report_, warning.error, warning.stage + " " + id);
      // Each materialize warning leaves one remaining row without a reason, so two such warnings
      // for one session add two rows.
      if (warning.stage == "materialize") ++unfinished;
    }
    for (; unfinished > 0; --unfinished) report_.remaining.push_back({id, std::nullopt});
  }

  void fold_failed(const std::string& id, const PublishOutcome::Failed& failure,
                   const PassSessionResult& result) {
    // A failure the server did not record, on a session that is not fresh, means this channel is
    // no longer its destination. The session is retired with a generic error and gets no fault, no
    // block and no remaining row.
    if (failure.unrecorded && !result.fresh) {
      report_.retired.push_back(id);
      add_error(report_, "retired " + id + ": no longer an active destination for this session",
                {"other", std::nullopt});
      return;
    }
    const FaultRecord fault = record_fault(id, failure.error);
    // An unrecorded failure on a fresh session always blocks and counts as blocking. A recorded
    // one blocks only when permanent or denied, and it offers its retry time, of which the
    // earliest is kept.
    if (failure.unrecorded) {
      ++report_.blocking_failures;
      block(id);
    } else {
      if (is_permanent_fault(fault.cls, fault.code) || fault.cls == "denied") block(id);
      keep_earliest(report_.earliest_retry_unix, result.retry_unix);
    }
    add_error(report_, failure.error, "upload " + id);
    report_.remaining.push_back({id, std::nullopt});
  }

  FaultRecord record_fault(const std::string& id, const CommandError& error) {
    FaultRecord fault = describe_api_error(error, now_);
    report_.faults.push_back(fault);
    report_.session_faults.push_back({id, fault});
    return fault;
  }

  // Only sessions in the index can be blocked; the identity is appended without a duplicate check.
  void block(const std::string& id) {
    if (const LinkedSession* row = row_of(index_, id))
      report_.blocked_identities.push_back({row->client, row->vendor_session_id});
  }

  ChannelSyncReport& report_;
  const SessionIndex& index_;
  const std::string& channel_id_;
  std::uint64_t now_;
};

}  // namespace

void fold_channel_outcomes(ChannelSyncReport& report, const PassOutcomes& outcomes,
                           const std::vector<LinkedSession>* channel_sessions,
                           const std::string& channel_id) {
  SessionIndex index;
  // The index points into channel_sessions, which must stay unchanged while the fold runs; with
  // duplicate ids, emplace keeps the first row.
  if (channel_sessions)
    for (const LinkedSession& row : *channel_sessions) index.emplace(row.id.str(), &row);
  // Remembered so that only the rows appended by this call reach remaining_count; rows already in
  // the report are not counted again.
  const std::size_t rows_before = report.remaining.size();
  const std::uint64_t now = whole_unix_secs(now_unix());

  // A pass failure is reported only to channels the pass served, and its session fault carries an
  // empty id.
  if (outcomes.pass_failure && outcomes.pass_channels.contains(channel_id)) {
    const FaultRecord& fault = outcomes.pass_failure->fault;
    add_error(report, "the workspace pass: " + outcomes.pass_failure->message, {fault.cls, fault.code});
    report.faults.push_back(outcomes.pass_failure->fault);
    report.session_faults.push_back({"", outcomes.pass_failure->fault});
  }

  ChannelFold fold(report, index, channel_id, now);
  // results is an ordered map, so sessions fold in id order.
  for (const auto& [id, result] : outcomes.results)
    if (std::find(result.channel_ids.begin(), result.channel_ids.end(), channel_id) !=
        result.channel_ids.end())
      fold.fold(id, result);

  for (const WaitingTransfer& waiting : outcomes.waiting) {
    if (!linked(index, waiting.name)) continue;
    if (waiting.last_fault) {
      report.faults.push_back(*waiting.last_fault);
      report.obligation_faults.push_back({waiting.name, *waiting.last_fault});
    }
    // A parked transfer offers no retry time; one in backoff may bring the earliest retry forward.
    if (!waiting.parked) keep_earliest(report.earliest_retry_unix, waiting.next_retry_unix);
    ++report.waiting_obligations;
    report.remaining.push_back({waiting.name, waiting.parked ? "parked" : "backoff"});
  }
  for (const auto& [id, summary] : outcomes.reclaims) {
    if (!linked(index, id)) continue;
    report.reclaimed += summary.deleted;
    for (const std::string& text : summary.failed) report.reclaim_failed.push_back(text);
  }
  // index[id] inserts nothing here, since linked has just found id.
  for (const std::string& id : outcomes.sessions)
    if (linked(index, id))
      push_unique(report.listed_identities,
                  SessionIdentityPair{index[id]->client, index[id]->vendor_session_id});
  for (const MissingSession& missing : outcomes.missing)
    if (linked(index, missing.session_id))
      push_unique(report.missing_local, std::string(missing.vendor_session_id));
  report.remaining_count += report.remaining.size() - rows_before;
}

}  // namespace korvel
