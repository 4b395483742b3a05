/*
 * Stores each session's hook-sync record as pretty JSON and keeps an empty pending marker beside
 * it that follows trigger_is_pending. Every write goes through write_trigger_state, which orders
 * marker and record so a pending record on disk never lacks its marker. index_pending_markers
 * backfills markers once per directory and then writes its done file. Reads never repair: an
 * unusable record reads as absent, and the listing derives sessions from sorted file names.
 */
#include "session/trigger_state.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Tried in this order by parse_trigger_file_name, each needing its name plus '-' as a prefix.
constexpr std::array<std::string_view, 2> kClients = {"claude-code", "codex"};
constexpr std::string_view kRecordSuffix = ".json";

}  // namespace

std::optional<TriggerIds> trigger_ids(std::string_view client, std::string_view session_id) {
  auto safe_client = SafeId::parse(client);
  auto safe_session = SafeId::parse(session_id);
  if (!safe_client || !safe_session) return std::nullopt;
  return TriggerIds{std::move(*safe_client), std::move(*safe_session)};
}

fs::path home_of_hook_sync_dir(const fs::path& dir) {
  // Trailing slashes are stripped so "/h/hook-sync/" resolves like "/h/hook-sync"; a lone "/" is
  // kept.
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  // "/h/hook-sync/" gives "/h"; "/h/other" or a bare "hook-sync" without parent comes back
  // unchanged, trailing slashes included.
  if (trimmed.filename() == "hook-sync" && trimmed.has_parent_path()) return trimmed.parent_path();
  return dir;
}

std::optional<TriggerSession> parse_trigger_file_name(std::string_view name) {
  // The size check requires the dash: "codex-" gives an empty session id, "codex" alone matches
  // nothing.
  for (std::string_view client : kClients)
    if (name.size() > client.size() && name.starts_with(client) && name[client.size()] == '-')
      return TriggerSession{std::string(client), std::string(name.substr(client.size() + 1))};
  return std::nullopt;
}

bool trigger_is_pending(const TriggerState& s) {
  // Without a pending or owed time nothing is owed.
  if (!(s.pending_unix > 0 || s.work_owed_unix > 0)) return false;
  // A blocked outcome parks the session whatever its times.
  if (s.last_outcome == "blocked") return false;
  // A missing outcome parks it unless the obligation was recorded after that outcome.
  if (s.last_outcome == "missing" && !(s.pending_unix > s.outcome_unix)) return false;
  // Otherwise pending until retry_count reaches 4 or reconcile_attempts reaches 3.
  return s.retry_count < kRetryParkCount && s.reconcile_attempts < kReconcileParkCount;
}

bool claim_is_live(const TriggerState& s, double now) {
  // Due at 1000, the claim blocks until now reaches 1120; a zero due time never blocks.
  return s.delayed_until_unix > 0 && now < s.delayed_until_unix + kClaimLiveSecs;
}

std::string encode_trigger_state(const TriggerState& s) {
  // OrderedJson keeps insertion order, so keys land in the file as assigned here.
  OrderedJson out = OrderedJson::object();
  out["last_spawn_unix"] = s.last_spawn_unix;
  out["last_outcome"] = s.last_outcome;
  out["outcome_unix"] = s.outcome_unix;
  out["pending_unix"] = s.pending_unix;
  out["transcript_path"] = s.transcript_path;
  out["delayed_until_unix"] = s.delayed_until_unix;
  out["retry_count"] = s.retry_count;
  out["published_unix"] = s.published_unix;
  out["reconcile_attempts"] = s.reconcile_attempts;
  out["last_reconcile_unix"] = s.last_reconcile_unix;
  out["work_owed_unix"] = s.work_owed_unix;
  return json::dump_pretty(out);
}

std::expected<TriggerState, std::string> parse_trigger_state(std::string_view text) {
  // These defaults match TriggerState's own, so a record with no keys parses equal to
  // TriggerState{}.
  return parse_record(text, "TriggerState", [](StrictFields& f) {
    TriggerState s;
    s.last_spawn_unix = f.number_or("last_spawn_unix", 0);
    s.last_outcome = f.text_or("last_outcome", "");
    s.outcome_unix = f.number_or("outcome_unix", 0);
    s.pending_unix = f.number_or("pending_unix", 0);
    s.transcript_path = f.text_or("transcript_path", "");
    s.delayed_until_unix = f.number_or("delayed_until_unix", 0);
    s.retry_count = f.integer_or<std::uint32_t>("retry_count", 0);
    s.published_unix = f.number_or("published_unix", 0);
    s.reconcile_attempts = f.integer_or<std::uint32_t>("reconcile_attempts", 0);
    s.last_reconcile_unix = f.number_or("last_reconcile_unix", 0);
    s.work_owed_unix = f.number_or("work_owed_unix", 0);
    return s;
  });
}

std::optional<TriggerState> read_trigger_state(const fs::path& dir, const SafeId& client,
                                               const SafeId& session_id) {
  // A record that cannot be used owes nothing; the next turn end writes a
  // fresh one.
  return or_absent(read_record_file(trigger_record_path(dir, client, session_id), parse_trigger_state));
}

TriggerState peek_trigger_state(std::string_view client, std::string_view session_id) {
  auto ids = trigger_ids(client, session_id);
  // Names failing the id check and unusable records both read as all defaults, like a session
  // never synced.
  return ids ? read_trigger_state(hook_sync_dir(), ids->client, ids->session_id).value_or(TriggerState{})
             : TriggerState{};
}

Status ensure_pending_marker(const fs::path& dir, const SafeId& client, const SafeId& session_id) {
  if (auto made = create_dir_all(pending_markers_dir(dir), 0777); !made) return made;
  fs::path marker = pending_marker_path(dir, client, session_id);
  // O_CREAT without O_TRUNC only makes sure the marker exists; an existing one is left as it is.
  auto fd = open_regular(marker, O_WRONLY | O_CREAT, 0600, LastLink::Refuse);
  if (!fd) return std::unexpected(std::move(fd.error().error));
  // Closed straight away: the marker's presence is all it carries.
  fd->reset();
  // Syncs the parent so the new entry is on disk; its result is not used.
  fsync_parent_dir(marker);
  return {};
}

Status write_trigger_state(const fs::path& dir, const SafeId& client, const SafeId& session_id,
                           const TriggerState& state) {
  std::string bytes = encode_trigger_state(state);
  fs::path record = trigger_record_path(dir, client, session_id);
  // Marker before a pending record, removal after one that is not: a
  // pending record on disk always has its marker.
  if (trigger_is_pending(state)) {
    if (auto marked = ensure_pending_marker(dir, client, session_id); !marked) return marked;
    return write_file_atomic(record, bytes, 0600);
  }
  // Record first, so a crash between the steps leaves a stale marker rather than a pending record
  // without one; a failed write keeps the old marker.
  if (auto written = write_file_atomic(record, bytes, 0600); !written) return written;
  std::error_code ignored;
  // A missing marker is fine here, and any removal error is dropped.
  fs::remove(pending_marker_path(dir, client, session_id), ignored);
  return {};
}

Status index_pending_markers(const fs::path& dir) {
  fs::path done = pending_index_path(dir);
  std::error_code ec;
  // An error from exists reads as not done, so the pass runs again.
  if (fs::exists(done, ec)) return {};
  if (auto made = create_dir_all(pending_markers_dir(dir), 0777); !made) return made;
  for (const TriggerSession& s : list_trigger_states(dir)) {
    auto ids = trigger_ids(s.client, s.session_id);
    // Unfit names are skipped, and unreadable records read as defaults, which are not pending.
    if (!ids ||
        !trigger_is_pending(read_trigger_state(dir, ids->client, ids->session_id).value_or(TriggerState{})))
      continue;
    if (auto marked = ensure_pending_marker(dir, ids->client, ids->session_id); !marked) return marked;
  }
  // Written only after every marker succeeded, so an interrupted pass reruns in full next time.
  return write_file_atomic(done, "", 0600);
}

Status ensure_pending_index() { return index_pending_markers(hook_sync_dir()); }

std::vector<TriggerSession> list_trigger_states(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable dir gives an empty list; an error mid-iteration stops with the names gathered so
  // far.
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Dot files such as the lock files, names that are not valid UTF-8 and names not ending in
    // .json are skipped.
    if (!utf8::valid(name) || name.starts_with('.') || !name.ends_with(kRecordSuffix)) continue;
    names.push_back(std::move(name));
  }
  // Sorting whole file names by bytes before parsing fixes the listing order.
  std::ranges::sort(names);
  std::vector<TriggerSession> out;
  for (const std::string& name : names)
    if (auto parsed =
            parse_trigger_file_name(std::string_view(name).substr(0, name.size() - kRecordSuffix.size())))
      out.push_back(std::move(*parsed));
  return out;
}

}  // namespace korvel
